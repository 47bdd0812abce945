// The entry of the VyreMPM driver, as the host lists it ({"VyreMPM", MpmDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS MpmDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
