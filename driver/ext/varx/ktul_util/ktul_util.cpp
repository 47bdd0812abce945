// The library's operating-system layer in the kernel: memory, time, thread ids, text output, the
// host name, the volume lock of the device's path, the system-call chain code and the one-CDB I/O
// path on the path's native device.
#include <cstdio>
#include <cstring>

#include "nt/nt_kernel.h"
#include "nt/nt_registry.h"
#include "torv_ext_shared.h"
#include "tul_os.h"
#include "varx.h"

namespace {

// The size in bytes with the terminator, so a formatted message keeps at most 511 characters.
constexpr u32 kPrintfBuffer = 512;
constexpr u32 kHostNameChars = 15;

DevState* PathOf(TulDevice* device) { return static_cast<DevState*>(device->Path); }

// One internal SCSI request on the device's path; the status of how it ended.
bool SendScsi(TulDevice* device, const TorvSCSIRequest* request, TorvSCSIStatus* status) {
    return TorvSendSCSIAndWait(PathOf(device)->Native, request, status);
}

}  // namespace

void* TulOsMalloc(u64 size, u32 memClass, u32 tag) { return TorvPlatformMalloc(size, memClass, tag); }
void TulOsFree(void* block) { TorvPlatformFree(block); }
// Whole seconds: the nanosecond clock is divided by 10^9 and the fraction is dropped.
u64 TulOsTime(void) { return UlkPlatformGetTime() / 1000000000ull; }
u64 TulOsThreadId(void) { return UlkGetThreadId(); }

int TulOsUsleep(u64 microseconds) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now and counts units of 100 ns: 1500 microseconds become
    // -15000.
    interval.QuadPart = -static_cast<LONGLONG>(microseconds * 10);
    KeDelayExecutionThread(0, 0, &interval);
    return 0;
}

int TulOsSleep(u32 seconds) {
    LARGE_INTEGER interval;
    // The cast comes before the minus because negating the unsigned count would wrap. 2 seconds
    // become -20000000 units of 100 ns.
    interval.QuadPart = -static_cast<LONGLONG>(seconds) * 10000000;
    // Returns the status of the wait itself, where TulOsUsleep answers 0 whatever the wait
    // returned.
    return KeDelayExecutionThread(0, 0, &interval);
}

// Formats into a heap buffer, which keeps 512 bytes off the kernel stack. Longer text is cut, not
// refused; -1 means only that the buffer could not be allocated.
int TulOsVprintf(const char* format, va_list args) {
    auto* text = static_cast<char*>(TorvPlatformMalloc(kPrintfBuffer, TORV_MEM_CLASS_1, VARX_TAG));
    if (text == nullptr)
        return -1;
    std::vsnprintf(text, kPrintfBuffer, format, args);
    // Line breaks become spaces, so one call stays one line in the log.
    for (char* c = text; *c != 0; c++)
        if (*c == '\n')
            *c = ' ';
    // The text goes in as an argument, not as the format: a percent sign left in it must not be
    // expanded a second time.
    TorvLogMessage(VYRE_LOG_TRACE, "%s", text);
    TorvPlatformFree(text);
    return 0;
}

int TulOsPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = TulOsVprintf(format, args);
    va_end(args);
    return result;
}

// The buffer must hold 16 bytes: up to 15 characters and the terminator. When the name can't be
// read or converted, the buffer still gets "localhost" while the failing status is returned, so a
// nonzero result does not mean an empty buffer. Only a null buffer gives -1.
int TulOsHostName(char* buffer) {
    if (buffer == nullptr)
        return -1;
    UNICODE_STRING keyName, valueName;
    RtlInitUnicodeString(&keyName, u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\ComputerName\\ComputerName");
    RtlInitUnicodeString(&valueName, u"ComputerName");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    // Aligned for the structure laid over it. A value too long for the 64 bytes makes the query
    // return a status that is not a success, which leads to the "localhost" fallback.
    alignas(8) u8 record[64];
    ULONG length = 0;
    if (NT_SUCCESS(status)) {
        status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, record, sizeof record, &length);
        ZwClose(key);
    }
    if (NT_SUCCESS(status)) {
        auto* value = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(record);
        UNICODE_STRING name;
        name.Buffer = reinterpret_cast<WCHAR*>(value->Data);
        u32 bytes = value->DataLength;
        // The stored text ends with its terminator; the name is what comes before.
        while (bytes >= 2 && name.Buffer[bytes / 2 - 1] == 0)
            bytes -= 2;
        // The length is counted in bytes: "HOST" stored with its terminator has 10 bytes and ends
        // up as 8.
        name.Length = name.MaximumLength = static_cast<USHORT>(bytes);
        ANSI_STRING ansi{};
        // The last argument makes the conversion allocate the ANSI buffer, hence the
        // RtlFreeAnsiString once the name is copied.
        status = value->Type == REG_SZ ? RtlUnicodeStringToAnsiString(&ansi, &name, 1) : STATUS_OBJECT_TYPE_MISMATCH;
        if (NT_SUCCESS(status)) {
            u32 n = ansi.Length < kHostNameChars ? ansi.Length : kHostNameChars;
            std::memcpy(buffer, ansi.Buffer, n);
            buffer[n] = 0;
            RtlFreeAnsiString(&ansi);
            return status;
        }
    }
    std::strcpy(buffer, "localhost");
    return status;
}

int corvAquireDeviceLockX(TulDevice* device, u32 flags) {
    VarxTraceEnter("corvAquireDeviceLockX");
    return VarxAquireVolumeLock(PathOf(device)->Volume, flags);
}

int corvReleaseDeviceLock(TulDevice* device) {
    VarxTraceEnter("corvReleaseDeviceLock");
    // Releases the volume's VolMutex directly, so the caller must be holding it.
    TorvPutSema(&PathOf(device)->Volume->VolMutex);
    return 0;
}

int corvGetChainCode(u16* out) {
    VarxTraceEnter("corvGetChainCode");
    TorvGetLock(&VarxExt.ChainCodeLock);
    // Within 0x8000 to 0x8FFF the code steps by one and wraps: 0x8FFE gives 0x8FFF, which gives
    // 0x8000. The step and the copy to the caller share one lock hold, so concurrent callers don't
    // get the same step.
    VarxExt.ChainCode = static_cast<u16>(VarxExt.ChainCode - 0x8000 < 0xFFF ? VarxExt.ChainCode + 1 : 0x8000);
    *out = VarxExt.ChainCode;
    TorvPutLock(&VarxExt.ChainCodeLock);
    return 0;
}

// A command succeeds only when it completed with GOOD status: any other SCSI status fails it
// (-5) with its sense kept and its kind in the status bits, so that callers can retry a
// reservation conflict or a busy target.
int kernel_dispatch_io(TulDevice* device, TulCdbRequest* cdb, void* data, TulCdbError* error) {
    // -101 means that no status came back, for want of memory or because the send failed; cdb and
    // error are then untouched. Status bits are only ORed in, so the caller clears error before
    // the call.
    VarxTraceEnter("kernel_dispatch_io");
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    // Only direction 1 sends data to the device; any other value is marked as data in.
    request.Flags = cdb->Direction == 1 ? TORV_SCSI_DATA_OUT : TORV_SCSI_DATA_IN;
    request.CdbLength = static_cast<u32>(cdb->CdbLength);
    std::memcpy(request.Cdb, cdb->Cdb, request.CdbLength <= sizeof request.Cdb ? request.CdbLength : sizeof request.Cdb);
    request.Data = data;
    request.DataLength = cdb->DataLength;
    request.Timeout = cdb->TimeoutSeconds;
    auto* status = static_cast<TorvSCSIStatus*>(TorvPlatformMalloc(sizeof(TorvSCSIStatus), TORV_MEM_CLASS_ZERO, VARX_TAG));
    if (status == nullptr)
        return -101;
    if (!SendScsi(device, &request, status)) {
        TorvPlatformFree(status);
        return -101;
    }
    cdb->BytesTransferred = status->BytesTransferred;
    error->BytesTransferred = status->BytesTransferred;
    int result = 0;
    // The SCSI status is looked at only for a command that completed; a timeout or other
    // incomplete end is reported by its own bit.
    if (status->CmdStatus != TORV_CMD_COMPLETED) {
        result = -5;
        error->Status |= status->CmdStatus == TORV_CMD_TIMEOUT ? TUL_STATUS_TIMEOUT : TUL_STATUS_INCOMPLETE;
    } else if (status->ScsiStatus != 0) {
        result = -5;
        error->Status |= status->ScsiStatus == 0x02   ? TUL_STATUS_CHECK_CONDITION
                         : status->ScsiStatus == 0x18 ? TUL_STATUS_RESERVATION_CONFLICT
                                                      : TUL_STATUS_BUSY;
    }
    if (result != 0 && status->SenseLength != 0) {
        error->SenseAvailable = 1;
        // Offsets of fixed-format sense data: key in byte 2, additional code and qualifier in
        // bytes 12 and 13.
        error->SenseKey = status->Sense[2];
        error->AdditionalSenseCode = status->Sense[12];
        error->AdditionalSenseQualifier = status->Sense[13];
    }
    TorvPlatformFree(status);
    return result;
}

int TulOsReadCapacity(TulDevice* device, u8 data[8]) {
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    request.Flags = TORV_SCSI_DATA_IN;
    request.CdbLength = 10;
    // READ CAPACITY(10). The device answers with the last block address and the block length, 4
    // bytes each, big-endian; they are handed on undecoded.
    request.Cdb[0] = 0x25;
    request.Data = data;
    request.DataLength = 8;
    TorvSCSIStatus status;
    // The status is read only after a successful send, since it is not initialized before. Every
    // kind of failure gives -1.
    return SendScsi(device, &request, &status) && status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == 0
               ? 0
               : -1;
}
