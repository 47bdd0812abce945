// The entry of the VyreMP driver, as the host lists it ({"VyreMP", MpDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS MpDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
