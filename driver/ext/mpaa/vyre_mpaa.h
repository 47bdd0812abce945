// The entry of the VyreMPAA driver, as the host lists it ({"VyreMPAA", MpaaDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS MpaaDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
