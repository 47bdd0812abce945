// The entry of the VyreCG driver, as the host lists it ({"VyreCG", CgDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS CgDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
