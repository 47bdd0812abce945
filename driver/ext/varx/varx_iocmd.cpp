// The KTUL command set of kernel clients: the version check, device open and close on a claimed
// path, and the refusal of commands from user programs and of commands on a device that is not
// open or whose path is going.
#include <cstring>

#include "torv_iocmd.h"
#include "tul.h"
#include "varx.h"
#include "varx_ktul.h"

namespace {

bool IsKtulCommand(u32 command) {
    switch (command) {
    case KTUL_IOC_PSCSYSINFO:
    case KTUL_IOC_PSCDVSCNFIG:
    case KTUL_IOC_PSCDVSSTATE:
    case KTUL_IOC_PSCRDXLNSTT:
    case KTUL_IOC_PSCDVHOCFIG:
    case KTUL_IOC_PSCMMFQUERY:
    case KTUL_IOC_PSCMETAINFO:
    case KTUL_IOC_PSCSYSXLNTB:
    case KTUL_IOC_ASCRASUSRES:
        return true;
    default:
        return false;
    }
}

void KtulInit(KtulIocInit* buffer) {
    u32 version = buffer->ClientVersion;
    buffer->Result = version >= 0x04010000 && version <= 0x0401FFFF ? 0 : -2;
}

void KtulOpen(KtulIocDevice* buffer) {
    auto* device = static_cast<TulDevice*>(buffer->Device);
    char name[TUL_DEVICE_NAME + 1];
    std::memcpy(name, device->Name, TUL_DEVICE_NAME);
    name[TUL_DEVICE_NAME] = 0;
    DevState* ds = VarxOpenPath(name);
    if (ds == nullptr) {
        buffer->Result = -1;
        return;
    }
    device->Path = ds;
    buffer->Result = TUL_open_device(device, static_cast<const TulOpenOptions*>(buffer->Options));
    if (buffer->Result != 0)
        VarxClosePath(ds);
}

// Only the close of an open device gives back its opening.
void KtulClose(KtulIocDevice* buffer) {
    auto* device = static_cast<TulDevice*>(buffer->Device);
    bool wasOpen = device->IsOpen == 1 && device->Path != nullptr;
    buffer->Result = TUL_close_device(device, reinterpret_cast<u64>(buffer->Options));
    if (buffer->Result == 0 && wasOpen)
        VarxClosePath(static_cast<DevState*>(device->Path));
}

}  // namespace

void VarxStartLibrary(void) { TUL_init(0, 0, TUL_VERSION, TUL_BANNER); }

void VarxStopLibrary(void) {
    TUL_exit(0);
    TulFreeContext();
}

u32 VarxIocmd(u32 command, void* data, u32 /*length*/) {
    VarxTraceEnter("VarxIocmd");
    // Every buffer of this command set holds kernel pointers that are used as they are: a user
    // program's command could make the driver read and write wherever it chose.
    if (VyreIocmdOrigin() != VYRE_ORIGIN_KERNEL)
        return VYRE_NOT_PERMITTED;
    if (data == nullptr)
        return KTUL_STATUS_NO_BUFFER;
    switch (command) {
    case KTUL_IOC_DEVLOCK:
    case KTUL_IOC_DEVUNLOCK:
        return KTUL_STATUS_UNSUPPORTED;
    case KTUL_IOC_INIT:
        KtulInit(static_cast<KtulIocInit*>(data));
        return 0;
    case KTUL_IOC_OPEN_DEVICE:
        KtulOpen(static_cast<KtulIocDevice*>(data));
        return 0;
    case KTUL_IOC_CLOSE_DEVICE:
        KtulClose(static_cast<KtulIocDevice*>(data));
        return 0;
    default:
        break;
    }
    if (!IsKtulCommand(command))
        return KTUL_STATUS_UNSUPPORTED;
    // The device must be one this command set opened and has not closed: its path is then
    // counted and cannot be freed under the command.
    auto* device = *static_cast<TulDevice**>(data);
    if (device == nullptr || device->Path == nullptr || device->IsOpen != 1)
        return KTUL_STATUS_REMOVING;
    auto* ds = static_cast<DevState*>(device->Path);
    TorvGetLock(&ds->Lock);
    bool removing = ds->Removing != 0;
    TorvPutLock(&ds->Lock);
    if (removing)
        return KTUL_STATUS_REMOVING;
    // The array system calls on a device are not served yet.
    return KTUL_STATUS_UNSUPPORTED;
}
