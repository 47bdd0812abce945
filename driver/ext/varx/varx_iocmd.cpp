// The KTUL command set of kernel clients: the version check, device open and close on a claimed
// path, and the refusal of commands from user programs, of short buffers and of commands on a
// device that is not open or whose path is going.
#include <cstring>

#include "torv_iocmd.h"
#include "tul.h"
#include "varx.h"
#include "varx_ktul.h"

namespace {


bool Tracing() { return (VarxLogMask & VARX_LOG_KTUL) != 0; }

void KtulInit(KtulIocInit* buffer) {
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "KTUL_IOC_INIT (0x%08x%08x, 0x%08x%08x, 0x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x%08x)\n",
                       0u, static_cast<u32>(buffer->Traced0), 0u, static_cast<u32>(buffer->Traced8), buffer->ClientVersion,
                       0u, KtulLow32(buffer->Banners[0]), 0u, KtulLow32(buffer->Banners[1]), 0u, KtulLow32(buffer->Banners[2]));
    u32 version = buffer->ClientVersion;
    buffer->Result = version >= 0x04010000 && version <= 0x0401FFFF ? 0 : -2;
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "0x%08x = KTUL_IOC_INIT ()\n", static_cast<u32>(buffer->Result));
}

void KtulOpen(KtulIocDevice* buffer) {
    auto* device = static_cast<TulDevice*>(buffer->Device);
    char name[TUL_DEVICE_NAME + 1];
    std::memcpy(name, device->Name, TUL_DEVICE_NAME);
    name[TUL_DEVICE_NAME] = 0;
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "KTUL_IOC_OPEN_DEVICE (%s, 0x%08x%08x)\n", name, 0u, KtulLow32(buffer->Options));
    DevState* ds = VarxOpenPath(name);
    if (ds == nullptr) {
        buffer->Result = -1;
    } else {
        device->Path = ds;
        buffer->Result = TUL_open_device(device, static_cast<const TulOpenOptions*>(buffer->Options));
        if (buffer->Result != 0)
            VarxClosePath(ds);
    }
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "0x%08x = KTUL_IOC_OPEN_DEVICE ()\n", static_cast<u32>(buffer->Result));
}

// Only the close of an open device gives back its opening.
void KtulClose(KtulIocDevice* buffer) {
    auto* device = static_cast<TulDevice*>(buffer->Device);
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "KTUL_IOC_CLOSE_DEVICE (0x%08x%08x, 0x%08x%08x)\n", 0u, KtulLow32(device), 0u,
                       KtulLow32(buffer->Options));
    bool wasOpen = device->IsOpen == 1 && device->Path != nullptr;
    buffer->Result = TUL_close_device(device, reinterpret_cast<u64>(buffer->Options));
    if (buffer->Result == 0 && wasOpen)
        VarxClosePath(static_cast<DevState*>(device->Path));
    if (Tracing())
        TorvLogMessage(VYRE_LOG_TRACE, "0x%08x = KTUL_IOC_CLOSE_DEVICE ()\n", static_cast<u32>(buffer->Result));
}

}  // namespace

void VarxStartLibrary(void) { TUL_init(0, 0, TUL_VERSION, TUL_BANNER); }

void VarxStopLibrary(void) {
    TUL_exit(0);
    TulFreeContext();
}

u32 VarxIocmd(u32 command, void* data, u32 length) {
    VarxTraceEnter("VarxIocmd");
    // Every buffer of this command set holds kernel pointers that are used as they are: a user
    // program's command could make the driver read and write wherever it chose, so the set is
    // not there for it.
    if (VyreIocmdOrigin() != VYRE_ORIGIN_KERNEL)
        return KTUL_STATUS_UNSUPPORTED;
    if (data == nullptr)
        return KTUL_STATUS_NO_BUFFER;
    u32 size = KtulBufferSize(command);
    if (size == 0)
        return KTUL_STATUS_UNSUPPORTED;
    // The buffer must hold the whole record of its command, result word included.
    if (length < size)
        return KTUL_STATUS_NO_BUFFER;
    switch (command) {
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
    return KtulIocmd(command, data, length);
}
