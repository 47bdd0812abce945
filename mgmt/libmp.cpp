// The library's state, its initialisation and teardown, and the command wrapper.
#include "libmp.h"

#include <cstring>

#include "libmp_snapshot.h"
#include "platfinc.h"

namespace {

struct LibmpState {
    LibmpPrintFunc Print;
    u32 Context;
    u32 Option;  // kept, not interpreted
    VyreCoreHandle Core;
    bool CoreOpened;
};
LibmpState gLibmp;

// Opens the library's core handle on first use; an open that fails shows later as the failure
// of the command that needed it.
VyreCoreHandle* LibraryCore() {
    if (!gLibmp.CoreOpened && VyreCoreOpen(&gLibmp.Core, nullptr) == 0)
        gLibmp.CoreOpened = true;
    return gLibmp.CoreOpened ? &gLibmp.Core : nullptr;
}

}  // namespace

LibmpStatus LibmpInit(const char* interfaceVersion, u32 option, LibmpPrintFunc print, u32 context) {
    gLibmp.Print = print;
    gLibmp.Context = context;
    gLibmp.Option = option;
    if (interfaceVersion == nullptr || std::strcmp(interfaceVersion, LIBMP_INTERFACE_VERSION) != 0)
        return LIBMP_BAD_VERSION;
    if (PlatfInit(print, context) != 1)
        return LIBMP_INIT_ERROR;
    u32 status = 0;
    if (LamOpen(LibmpLamContext(), 0, &status) != 0)
        return LIBMP_INIT_ERROR;
    return LIBMP_OK;
}

int LibmpTeardown(void) {
    if (gLibmp.CoreOpened) {
        VyreCoreClose(&gLibmp.Core, nullptr);
        gLibmp.CoreOpened = false;
    }
    u32 status = 0;
    LamClose(LibmpLamContext(), &status);
    StrListFree(LibmpLamList());
    StrListFree(LibmpExcludedList());
    LibmpFreeSnapshot();
    return PlatfClose();
}

LibmpPrintFunc LibmpPrintCallback(void) { return gLibmp.Print; }
u32 LibmpPrintContext(void) { return gLibmp.Context; }

int LibmpIocmd(const char* extension, u32 command, void* data, u32 length, u32* status) {
    VyreCoreHandle* core = LibraryCore();
    u32 coreStatus = 0;
    // A core that did not open is passed on as it is: the command then fails as "not open".
    int result = VyreCoreIocmd(core != nullptr ? core : &gLibmp.Core, extension, command, data, length, &coreStatus);
    if (status != nullptr)
        *status = coreStatus;
    return result == 0 || result == -3 ? 1 : 0;
}

void LibmpGetCoreVersion(VyreCoreVersion* out) {
    if (out == nullptr)
        return;
    VyreCoreHandle* core = LibraryCore();
    if (core != nullptr)
        VyreCoreGetVersion(core, out, nullptr);
}

int LibmpCheckCoreVersion(VyreCoreVersion* out) {
    if (out == nullptr)
        return -4;
    std::memset(out, 0, sizeof(*out));
    LibmpGetCoreVersion(out);
    if (out->Major == 3 || out->Major == 4) {
        out->Minor = out->Patch = out->Build = 0;
        return 0;
    }
    return out->Major - 4;
}
