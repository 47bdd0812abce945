// One SCSI command to a device: CDB and transfer lengths from the CDB, the error record, the
// outcome kept in the device; and the device's capacity.
#include <cstring>

#include "tul_os.h"

namespace {

constexpr u32 kDefaultTimeout = 120;
constexpr u32 kMaxTimeout = 299;
constexpr int kReadCapacityTries = 3;

u32 Be16(const u8* p) { return (u32)p[0] << 8 | p[1]; }
u32 Be24(const u8* p) { return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2]; }
u32 Be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Options are read only from a real address: a small integer stands for none.
const TulCmdOptions* RealOptions(const TulCmdOptions* options) {
    return reinterpret_cast<uintptr_t>(options) > 0xFFFF ? options : nullptr;
}

}  // namespace

u32 TulCdbLength(u8 opcode) {
    switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 3: return 0;
    case 4: return 16;
    case 5: return 12;
    case 6: return 0;
    default: return 10;
    }
}

u32 TulTransferLength(const u8* cdb, u32 blockLength) {
    u8 op = cdb[0];
    switch (op) {
    case 0x00: return 0;
    case 0x12:
    case 0x15:
    case 0x1A: return cdb[4];
    case 0x55:
    case 0x5A:
    case 0x3E:
    case 0x3F:
    case 0x4D: return Be16(cdb + 7);
    case 0x18:
    case 0x3A: return Be24(cdb + 2);
    case 0x1C:
    case 0x1D: return Be16(cdb + 3);
    case 0x25: return 8;
    case 0x3B:
    case 0x3C: return Be24(cdb + 6);
    default: break;
    }
    if (op <= 0x1F) return cdb[4] * blockLength;
    if ((op >= 0x60 && op <= 0x7F) || (op >= 0xC0 && op <= 0xDF)) return 0;
    if (op >= 0x80 && op <= 0x9F) return Be32(cdb + 10) * blockLength;
    if (op >= 0xA0 && op <= 0xBF) return Be32(cdb + 6) * blockLength;
    return Be16(cdb + 7) * blockLength;
}

int TxCDB(const u8* cdb, u8 direction, TulCdbError* errorCopy, const TulCmdOptions* options, void* data,
          TulDevice* device, void* /*unused*/, int debug) {
    if (debug)
        TulSetDebugBits(TUL_DBG_CDB);
    if (!TulStarted()) {
        TulOsPrintf("error, please initialize TUL by calling TUL_init()");
        return TUL_ERR_NOT_STARTED;
    }
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    if (device->DeviceKind == 3 || device->DeviceKind == 4) {
        TulTrace(TUL_MODE_ERROR | 1, "This is a SOCKET or VureRez device, you cannot do SCSI IO throught it",
                 __FILE__, __LINE__);
        return TUL_ERR_WRONG_DEVICE;
    }
    auto* error = static_cast<TulCdbError*>(TulOsMalloc(sizeof(TulCdbError), 1, 0));
    if (error == nullptr)
        return TUL_ERR_NO_MEMORY;
    std::memset(error, 0, sizeof *error);
    u32 timeout = kDefaultTimeout, blockLength = 512;
    if (const TulCmdOptions* o = RealOptions(options)) {
        if (o->Words[1] >= 1 && (u32)o->Words[1] <= kMaxTimeout)
            timeout = (u32)o->Words[1];
        if (o->Words[2] == 1)
            blockLength = 520;
        else if (o->Words[3] == 1)
            blockLength = 2088;
    }
    u32 cdbLength = TulCdbLength(cdb[0]);
    std::memcpy(error->Cdb, cdb, cdbLength <= sizeof error->Cdb ? cdbLength : sizeof error->Cdb);
    // The name field holds 100 bytes; the device's name may fill all 101 of its own.
    std::memcpy(error->DeviceName, device->Name, sizeof error->DeviceName - 1);
    error->Pid = static_cast<u32>(TulOsThreadId());
    error->BytesToTransfer = TulTransferLength(cdb, blockLength);
    error->TimeoutSeconds = timeout;
    TulCdbRequest request = {cdb, static_cast<i32>(cdbLength), error->BytesToTransfer, 0, timeout, direction};
    int result = kernel_dispatch_io(device, &request, data, error);
    if (result != 0) {
        error->Status |= TUL_STATUS_RETRY;
        device->FailTime = static_cast<u32>(TulOsTime());
        device->FailStatus = error->Status;
        if (TulDebugEnabled())
            TulOsPrintf("TxCDB() IO failed. cdb[0] = 0x%x status = 0x%x", cdb[0], error->Status);
    } else {
        device->History |= TUL_HISTORY_CDB;
        if (cdb[0] == 0x3B || cdb[0] == 0x3C) device->History |= TUL_HISTORY_BUFFER;
        if (cdb[0] == 0x25) device->History |= TUL_HISTORY_READ_CAPACITY;
        if (cdb[0] == 0x12) device->History |= TUL_HISTORY_INQUIRY;
    }
    if (errorCopy != nullptr)
        std::memcpy(errorCopy, error, sizeof *error);
    TulOsFree(error);
    return result;
}

int TUL_ReadCapacity(TulDevice* device) {
    if (device == nullptr || !device->IsOpen) {
        TulTrace(TUL_MODE_ERROR | 1, "device is not open", __FILE__, __LINE__);
        return TUL_ERR_NOT_OPEN;
    }
    if (device->InquiryState == TUL_INQUIRY_VALID && device->IsCorv && device->MicrocodeLevel < 0x5266 &&
        (device->Inquiry[108] & 0x09) == 0x09)
        return TUL_ERR_WRITE_PROTECTED;
    u8 data[8];
    int tries = 0;
    while (TulOsReadCapacity(device, data) != 0)
        if (++tries == kReadCapacityTries)
            return TUL_ERR_READ_CAPACITY;
    u64 last = Be32(data);
    device->Blocks = last == 0 ? 0 : last + 1;
    device->BlockLength = Be32(data + 4);
    device->CapacityKiB = static_cast<u32>(device->Blocks * device->BlockLength / 1024);
    device->CapacityValid = 1;
    return TUL_OK;
}
