// The entry of the VyreJW driver, as the host lists it ({"VyreJW", JwDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS JwDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
