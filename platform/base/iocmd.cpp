// Management commands inside the host: routing by extension name ("vyre" to the base's own
// table), with the origin of the command kept per thread so that an extension can refuse
// commands that only kernel callers may send.
// A command an extension sends on (Cg to Varx) is a kernel command while it runs, whatever the
// origin of the command that sent it. From the start of an extension's stop its commands are
// refused as those of an extension that is not there (0x8100), and the base counts the ones
// running, so that its stop can wait for them.
#include <cstring>

#include "base_core.h"
#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

thread_local u32 tOrigin = VYRE_ORIGIN_KERNEL;

}  // namespace

u32 VyreIocmdFromOrigin(const char* name, u32 command, void* data, u32 length, u32 origin) {
    if (origin != VYRE_ORIGIN_KERNEL && origin != VYRE_ORIGIN_USER) {
        return VYRE_BAD_ARGUMENT;
    }
    if (name != nullptr && std::strcmp(name, VYRE_IOCMD_BASE_NAME) == 0) {
        u32 outer = tOrigin;
        tOrigin = origin;
        u32 status = TorvBaseIocmd(command, data, length);
        tOrigin = outer;
        return status;
    }
    TorvExtension* extension = TorvBaseEnterIocmd(name);
    if (extension == nullptr) {
        return VYRE_NO_SUCH_EXTENSION;
    }
    u32 status = VYRE_CMD_NOT_RECOGNIZED;
    if (extension->Iocmd != nullptr) {
        u32 outer = tOrigin;
        tOrigin = origin;
        status = extension->Iocmd(command, data, length);
        tOrigin = outer;
    }
    TorvBaseLeaveIocmd(extension);
    return status;
}

u32 VyreIocmd(const char* name, u32 command, void* data, u32 length) {
    return VyreIocmdFromOrigin(name, command, data, length, VYRE_ORIGIN_KERNEL);
}

u32 VyreIocmdOrigin(void) { return tOrigin; }
