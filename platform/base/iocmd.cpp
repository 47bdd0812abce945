// Management commands inside the host: routing by extension name ("vyre" to the base's own
// table), with the origin of the command kept per thread so that an extension can refuse
// commands that only kernel callers may send.
// A command an extension sends on (Cg to Varx) is a kernel command while it runs, whatever the
// origin of the command that sent it.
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
    bool base = name != nullptr && std::strcmp(name, VYRE_IOCMD_BASE_NAME) == 0;
    TorvExtension* extension = base ? nullptr : TorvBaseFindExtension(name);
    if (!base && extension == nullptr) {
        return VYRE_NO_SUCH_EXTENSION;
    }
    if (!base && extension->Iocmd == nullptr) {
        return VYRE_CMD_NOT_RECOGNIZED;
    }
    u32 outer = tOrigin;
    tOrigin = origin;
    u32 status = base ? TorvBaseIocmd(command, data, length) : extension->Iocmd(command, data, length);
    tOrigin = outer;
    return status;
}

u32 VyreIocmd(const char* name, u32 command, void* data, u32 length) {
    return VyreIocmdFromOrigin(name, command, data, length, VYRE_ORIGIN_KERNEL);
}

u32 VyreIocmdOrigin(void) { return tOrigin; }
