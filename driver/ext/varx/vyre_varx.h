// The entry of the VyreVarx driver, as the host lists it ({"VyreVarx", VarxDriverEntry}).
#pragma once

#include "nt/nt_types.h"

extern "C" NTSTATUS VarxDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
