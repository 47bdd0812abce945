// The VyreMPAP driver's entry point: the core's driver entry built with the Mpap profile, and
// the services the hphsx module takes, bound to the core's.
#include <cstdarg>
#include <cstdio>

#include "mpap_fork.h"
#include "mpm_log.h"
#include "vyre_mpap.h"

namespace MP_NS {

static int MpapModuleSend(TorvDev* native, const TorvSCSIRequest* request, u32 retries, TorvSCSIStatus* status) {
    u32 direction = request->Flags & (TORV_SCSI_DATA_IN | TORV_SCSI_DATA_OUT);
    return MpSendScsiCmd(native, request->Cdb, request->CdbLength, request->Data, request->DataLength, direction,
                         retries, nullptr, status);
}

static void MpapModuleDelay(u32 seconds) { MpDelay(seconds); }

static void MpapModuleTrace(u32 level, u32 bits, const char* format, ...) {
    if ((MpLogMask & bits) == 0) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    VyreLogEvent(level, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "%s", line);
}

void MpapBindModule(void) {
    static const MpapHphsxServices services = {MpapModuleSend, MpTestRead, MpapModuleDelay, MpapModuleTrace};
    MpapHphsxBind(&services);
}

}  // namespace MP_NS

extern "C" NTSTATUS MpapDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* registryPath) {
    return MP_NS::DriverEntry(driverObject, registryPath);
}
