/*
 * Builds the table of driver images a machine can load, shaped by the TORV_HAVE_ switches at
 * compile time. Each switch guards both an entry point's declaration and its row, so a driver that
 * is switched off leaves no reference for the linker to resolve. A null row closes the table, and
 * a separate test marks the one driver that has to be asked for.
 */
#include "drivers.h"

#include <cstring>

extern "C" {
#if TORV_HAVE_MP
NTSTATUS MpDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_MPAA
NTSTATUS MpaaDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_MPM
NTSTATUS MpmDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_MPAP
NTSTATUS MpapDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_VARX
NTSTATUS VarxDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
#endif
#if TORV_HAVE_CG
NTSTATUS CgDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath);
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
#if TORV_HAVE_MPM
    {"VyreMPM", MpmDriverEntry},
#endif
#if TORV_HAVE_MPAP
    {"VyreMPAP", MpapDriverEntry},
#endif
#if TORV_HAVE_VARX
    {"VyreVarx", VarxDriverEntry},
#endif
#if TORV_HAVE_CG
    {"VyreCG", CgDriverEntry},
#endif
#if TORV_HAVE_JW
    {"VyreJW", JwDriverEntry},
#endif
    {nullptr, nullptr},
};
// Leaves out the closing null row, so a loop up to the count never compares against a null service
// name. With every switch off the array still has that row and the count is 0.
const u32 TorvMachineDriverCount = ULK_ARRAY_SIZE(TorvMachineDrivers) - 1;

// Cg would lay a device of its own over every high-end disk and change what the host shows.
int TorvMachineDriverNamedOnly(const char* serviceName) { return std::strcmp(serviceName, "VyreCG") == 0; }
