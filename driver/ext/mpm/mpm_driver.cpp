// The VyreMPM driver's entry point: the core's driver entry built with the Mpm profile.
#include "mpm_core.h"
#include "vyre_mpm.h"

extern "C" NTSTATUS MpmDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    return MP_NS::DriverEntry(driverObject, registryPath);
}
