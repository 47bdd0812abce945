// The entry of the VyreMPAP driver, as the host lists it ({"VyreMPAP", MpapDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS MpapDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
