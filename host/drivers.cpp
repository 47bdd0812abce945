#include "drivers.h"

extern "C" {
#if TORV_HAVE_MP
NTSTATUS MpDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_MPAA
NTSTATUS MpaaDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_VARX
NTSTATUS VarxDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_JW
NTSTATUS JwDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
}

const TorvDriverImage TorvMachineDrivers[] = {
#if TORV_HAVE_MP
    {"VyreMP", MpDriverEntry},
#endif
#if TORV_HAVE_MPAA
    {"VyreMPAA", MpaaDriverEntry},
#endif
#if TORV_HAVE_VARX
    {"VyreVarx", VarxDriverEntry},
#endif
#if TORV_HAVE_JW
    {"VyreJW", JwDriverEntry},
#endif
    {nullptr, nullptr},
};
const u32 TorvMachineDriverCount = ULK_ARRAY_SIZE(TorvMachineDrivers) - 1;
