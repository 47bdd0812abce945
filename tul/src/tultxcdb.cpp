// One SCSI command to a device: CDB and transfer lengths from the CDB, the error record, the
// outcome kept in the device, the CDB and data dumps and the failure report; and the device's
// capacity.
#include <cstring>

#include "tul_os.h"

namespace {

// Seconds; used when the options give no time-out from 1 to kMaxTimeout.
constexpr u32 kDefaultTimeout = 120;
constexpr u32 kMaxTimeout = 299;
constexpr int kReadCapacityTries = 3;

// SCSI fields are big-endian, so these helpers assemble them bytewise, whatever the host's order
// or the field's alignment.
u32 Be16(const u8* p) { return (u32)p[0] << 8 | p[1]; }
u32 Be24(const u8* p) { return (u32)p[0] << 16 | (u32)p[1] << 8 | p[2]; }
u32 Be32(const u8* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

// Options are read only from a real address: a small integer stands for none.
const TulCmdOptions* RealOptions(const TulCmdOptions* options) {
    return reinterpret_cast<uintptr_t>(options) > 0xFFFF ? options : nullptr;
}

}  // namespace

// The top three opcode bits are the SCSI command group, which fixes the CDB size: 0x12 is group 0
// with 6 bytes, 0x28 group 1 with 10, 0x9E group 4 with 16. Groups 3 and 6 have no fixed size and
// give 0, in which case TxCDB records no CDB bytes and passes on a length of 0.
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

// The opcodes in the switch give their length in bytes, or a fixed one. The others fall through to
// the ranges below, where the CDB holds a block count to be multiplied by blockLength: 0x28 with a
// count of 16 and 512-byte blocks gives 8192.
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
    // Left here are 0x20 to 0x5F and 0xE0 to 0xFF, less the opcodes handled above, with the count
    // in bytes 7 and 8.
    return Be16(cdb + 7) * blockLength;
}

namespace {

// Largest received length ReadDump accepts before it falls back to another one.
constexpr u32 kDumpLimit = 0x8400;

struct StatusLine {
    u32 Bit;
    const char* Text;
};
// The bits can be combined, so the report prints a line for each one set, in this order. The retry
// bit is left out because it is reported in both its states.
constexpr StatusLine kStatusLines[] = {
    {TUL_STATUS_OVERRUN, " Xfer over/under run,\n"},
    {TUL_STATUS_BUSY, " Busy,\n"},
    {TUL_STATUS_CHECK_CONDITION, " Check condition,\n"},
    {TUL_STATUS_RESERVATION_CONFLICT, " Reservation conflict,\n"},
    {TUL_STATUS_TIMEOUT, " Timeout,\n"},
    {TUL_STATUS_INCOMPLETE, " Incomplete,\n"},
    {TUL_STATUS_SUPPLY, " Supply failure,\n"},
};

// TxCDB sets the retry bit before it calls this, so the status part is printed there even when the
// dispatch reported no other bit.
void FailureReport(const TulCdbError* error) {
    TulOsPrintf("\nTxCDB() IO failed. \n\n");
    TulOsPrintf("\nQEL Generic CDB error info:\n");
    TulOsPrintf("  pcdbErr->raw_device_fn    = %s\n", error->DeviceName);
    TulOsPrintf("  pcdbErr->corvStatus       = 0x%x :\n", error->Status);
    if (error->Status != 0) {
        for (const StatusLine& line : kStatusLines)
            if (error->Status & line.Bit)
                TulOsPrintf("%s", line.Text);
        TulOsPrintf(error->Status & TUL_STATUS_RETRY ? " Retry suggested.\n" : " Retry NOT suggested.\n");
    }
    TulOsPrintf("  pcdbErr->cdb[0]           = 0x%x\n", error->Cdb[0]);
    if (error->SenseAvailable) {
        TulOsPrintf("  pcdbErr->senseAvailable?    YES\n");
        TulOsPrintf("  pcdbErr->sense_key        = 0x%x\n", error->SenseKey);
        TulOsPrintf("  pcdbErr->add_sense_code   = 0x%x\n", error->AdditionalSenseCode);
    } else {
        TulOsPrintf("  pcdbErr->senseAvailable?    NO\n");
    }
    TulOsPrintf("  pcdbErr->bytesToTransfer  = 0x%x\n", error->BytesToTransfer);
    TulOsPrintf("  pcdbErr->bytesTransferred = 0x%x\n", error->BytesTransferred);
    TulOsPrintf("  pcdbErr->pid              = %04d\n", static_cast<int>(error->Pid));
    TulOsPrintf("  pcdbErr->ioctlTimeoutSecs = %d\n", static_cast<int>(error->TimeoutSeconds));
    TulOsPrintf("\nHost Specific CDB error info:\n");
}

// Reads the shared debug bits afresh, so a bit TxCDB has just set through its debug argument takes
// effect in the same call.
bool CdbTracing(void) { return (TulDebugEnabled() & TUL_DBG_CDB) != 0; }

void Dump(const char* title, u32 length, const void* data) {
    TulOsPrintf("%s", title);
    TulHexDump(length, data);
}

// The CDB and the data it sends.
void WriteDump(const u8* cdb, u32 cdbLength, const void* data, u32 length) {
    Dump("CDB:\n", cdbLength, cdb);
    if (data == nullptr)
        return;
    // Outgoing data is dumped for these two opcodes; for others the CDB alone appears.
    if (cdb[0] == 0x1D)
        Dump("SEND DIAGNOSTIC data:\n", length, data);
    else if (cdb[0] == 0x3B)
        Dump("WRITE BUFFER data:\n", length, data);
}

// What a READ BUFFER answered: a header of 48 or 64 bytes when the answer carries one, the rest.
void ReadBufferDump(const u8* data, u32 length) {
    // Bytes 6 and 7 hold a length that excludes the first 8 bytes. A value of 88 in a 512-byte
    // answer cuts the dump to 96; a value reaching past the answer changes nothing.
    if (length > 8 && data[8] == 0x17 && Be16(data + 6) + 8 < length)
        length = Be16(data + 6) + 8;
    u32 header = 0;
    // Byte 31 chooses the header size, 1 for 48 and 3 for 64, provided the answer is that long.
    // Testing the length first keeps bytes 11 and 31 inside the data.
    if (length > 31 && data[11] == 6)
        header = data[31] == 1 && length >= 48 ? 48 : data[31] == 3 && length >= 64 ? 64 : 0;
    if (header != 0)
        Dump("READ HEADER data:\n", header, data);
    Dump("READ BUFFER data:\n", length - header, data + header);
}

// The data a command read. The dump never reaches past the length the CDB gave the buffer.
void ReadDump(u8 opcode, const TulCdbError* error, const void* data) {
    // Falls back from the received count to the requested one and then to 512, and finally caps at
    // the requested length. With nothing received and 36 requested, 36 bytes are dumped; with
    // 0x10000 requested, 512. A request of 0 ends in no dump.
    u32 length = error->BytesTransferred;
    if (length < 1 || length > kDumpLimit)
        length = error->BytesToTransfer;
    if (length < 1 || length > kDumpLimit)
        length = 512;
    if (length > error->BytesToTransfer)
        length = error->BytesToTransfer;
    if (data == nullptr || length == 0)
        return;
    switch (opcode) {
    case 0x12: Dump("INQUIRY data:\n", length, data); break;
    case 0x1C: Dump("RECEIVE DIAGNOSTIC data:\n", length, data); break;
    case 0x25:
    case 0x9E: Dump("READ CAPACITY data:\n", length < 16 ? length : 16, data); break;
    case 0x4D: Dump("LOG SENSE data:\n", length < 144 ? length : 144, data); break;
    case 0x3C: ReadBufferDump(static_cast<const u8*>(data), length); break;
    default: break;
    }
}

void TraceDevice(const TulDevice* device) {
    if (TulDebugEnabled() == 0)
        return;
    // The precision bounds the name, which may fill its array without a terminating zero.
    TUL_DEBUG("TUL dev: fid=%d isOpen=%d name=<%.*s>, bus: %d tid: %d lun: %d", static_cast<int>(device->FileId),
              device->IsOpen, static_cast<int>(sizeof device->Name), device->Name, device->Bus, device->Target,
              device->Lun);
    // Inquiry data is read only when its state is valid and the pointer is set; otherwise ckd
    // prints as 255, which a single bit cannot give.
    bool valid = device->InquiryState == TUL_INQUIRY_VALID && device->Inquiry != nullptr;
    TUL_DEBUG("TUL dev: ucode=0x%x date=0x%08x corvModel=0x%04x cap=%d ckd=%d", device->MicrocodeLevel,
              device->MicrocodeDate, device->Model, static_cast<int>(device->CapacityKiB),
              valid ? (device->Inquiry[108] >> 1) & 1 : 255);
}

// The time-out and block length the options choose.
void ApplyOptions(const TulCmdOptions* options, u32* timeout, u32* blockLength) {
    const TulCmdOptions* o = RealOptions(options);
    if (o == nullptr)
        return;
    TUL_DEBUG("Using custom ioctl() settings.");
    if (o->Words[1] >= 1 && (u32)o->Words[1] <= kMaxTimeout)
        *timeout = (u32)o->Words[1];
    else if (o->Words[1] != 0)
        TUL_DEBUG("Warning Invalid ioctlTimeoutSecs, using default");
    if (o->Words[2] == 1)
        *blockLength = 520;
    else if (o->Words[3] == 1)
        *blockLength = 2088;
}

}  // namespace

// Runs one command: checks the device, derives the lengths from the CDB, dispatches, then records
// the outcome in the device and the error record. The early error returns leave errorCopy
// untouched. A nonzero debug sets the tracing bit, which this function does not clear again.
int TxCDB(const u8* cdb, u8 direction, TulCdbError* errorCopy, const TulCmdOptions* options, void* data,
          TulDevice* device, void* /*unused*/, int debug) {
    if (debug)
        TulSetDebugBits(TUL_DBG_CDB);
    if (!TulStarted()) {
        TulOsPrintf("error, please initialize TUL by calling TUL_init()");
        TulOsPrintf("it is required only once, before any TUL calls are made.");
        return TUL_ERR_NOT_STARTED;
    }
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    // These device kinds take no SCSI commands, so they are turned away before anything is
    // allocated.
    if (device->DeviceKind == 3 || device->DeviceKind == 4) {
        TulTrace(TUL_MODE_ERROR | 1, "This is a SOCKET or VureRez device, you cannot do SCSI IO throught it",
                 __FILE__, __LINE__);
        return TUL_ERR_WRONG_DEVICE;
    }
    TraceDevice(device);
    auto* error = static_cast<TulCdbError*>(TulOsMalloc(sizeof(TulCdbError), 1, 0));
    if (error == nullptr)
        return TUL_ERR_NO_MEMORY;
    // Clearing the record also terminates DeviceName, since the copy below leaves its last byte
    // alone.
    std::memset(error, 0, sizeof *error);
    u32 timeout = kDefaultTimeout, blockLength = 512;
    ApplyOptions(options, &timeout, &blockLength);
    u32 cdbLength = TulCdbLength(cdb[0]);
    std::memcpy(error->Cdb, cdb, cdbLength <= sizeof error->Cdb ? cdbLength : sizeof error->Cdb);
    // The name field holds 100 bytes; the device's name may fill all 101 of its own.
    std::memcpy(error->DeviceName, device->Name, sizeof error->DeviceName - 1);
    error->Pid = static_cast<u32>(TulOsThreadId());
    error->BytesToTransfer = TulTransferLength(cdb, blockLength);
    error->TimeoutSeconds = timeout;
    if (CdbTracing())
        WriteDump(cdb, cdbLength, data, error->BytesToTransfer);
    TulCdbRequest request = {cdb, static_cast<i32>(cdbLength), error->BytesToTransfer, 0, timeout, direction};
    int result = kernel_dispatch_io(device, &request, data, error);
    if (result != 0) {
        // The retry bit goes in first so that the device's FailStatus, the report and the caller's
        // copy all show it.
        error->Status |= TUL_STATUS_RETRY;
        device->FailTime = static_cast<u32>(TulOsTime());
        device->FailStatus = error->Status;
        if (TulDebugEnabled())
            FailureReport(error);
    } else {
        // History bits accumulate over successful commands; a failed command adds none.
        device->History |= TUL_HISTORY_CDB;
        if (cdb[0] == 0x3B || cdb[0] == 0x3C) device->History |= TUL_HISTORY_BUFFER;
        if (cdb[0] == 0x25) device->History |= TUL_HISTORY_READ_CAPACITY;
        if (cdb[0] == 0x12) device->History |= TUL_HISTORY_INQUIRY;
    }
    // The copy is made once the status is final and before the record is freed, on success as well
    // as on failure.
    if (errorCopy != nullptr)
        std::memcpy(errorCopy, error, sizeof *error);
    if (CdbTracing())
        ReadDump(cdb[0], error, data);
    TulOsFree(error);
    return result;
}

// Stores block count, block length and capacity in the device. The error returns come before the
// first store, so a failed call leaves the earlier values and CapacityValid as they were.
int TUL_ReadCapacity(TulDevice* device) {
    if (device == nullptr || !device->IsOpen) {
        TulTrace(TUL_MODE_ERROR | 1, "device is not open", __FILE__, __LINE__);
        return TUL_ERR_NOT_OPEN;
    }
    // Inquiry byte 108 is consulted only once the inquiry is valid. Both bits of 0x09 must be set,
    // on a level below 0x5266, for the read to be skipped.
    if (device->InquiryState == TUL_INQUIRY_VALID && device->IsCorv && device->MicrocodeLevel < 0x5266 &&
        (device->Inquiry[108] & 0x09) == 0x09) {
        TUL_DEBUG("TxCDB method skipped for write protected copy device");
        return TUL_ERR_WRITE_PROTECTED;
    }
    u8 data[8];
    int tries = 0;
    // Three attempts in all; the third failure returns.
    while (TulOsReadCapacity(device, data) != 0)
        if (++tries == kReadCapacityTries)
            return TUL_ERR_READ_CAPACITY;
    // The answer holds the last block's address, then the block length. Widening to 64 bits first
    // lets 0xFFFFFFFF plus one become 0x100000000 rather than 0. A last address of 0x3FFF with
    // 512-byte blocks gives 0x4000 blocks, or 8192 KiB; an address of 0 is stored as no blocks.
    u64 last = Be32(data);
    device->Blocks = last == 0 ? 0 : last + 1;
    device->BlockLength = Be32(data + 4);
    // A capacity beyond what the field holds reads as its largest value, not as a wrapped one.
    u64 kib = device->Blocks * device->BlockLength / 1024;
    device->CapacityKiB = kib > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<u32>(kib);
    device->CapacityValid = 1;
    return TUL_OK;
}
