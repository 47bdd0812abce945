// The device layer of the array modules: a disk named as the management library writes it, opened
// through the native object manager (no drive letter needed), and three requests on it: an INQUIRY
// by SCSI pass-through, the storage device number and the SCSI address. Every request opens and
// closes the disk itself.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libvyre_lam.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "win32/win_disk.h"
#include "win32/win_ntdll.h"
#include "win32/win_text.h"

namespace {

typedef NTSTATUS (*NtOpenFileProc)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, ULONG, ULONG);
typedef NTSTATUS (*NtCloseProc)(HANDLE);
typedef void (*RtlInitUnicodeStringProc)(UNICODE_STRING*, LPCWSTR);
typedef ULONG (*RtlNtStatusToDosErrorProc)(NTSTATUS);

struct NtEntryPoints {
    NtOpenFileProc OpenFile;
    NtCloseProc Close;
    RtlInitUnicodeStringProc InitUnicodeString;
    RtlNtStatusToDosErrorProc StatusToDosError;
};
NtEntryPoints gNt;

#define LAM_NATIVE_PATH_CHARS 258
#define LAM_OPEN_ACCESS (SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA)
#define LAM_INQUIRY_TIMEOUT 15u

// The INQUIRY request: the 32-bit pass-through record, then sense and data.
struct LamInquiryRequest {
    SCSI_PASS_THROUGH32 Header;
    u8 Pad[4];
    u8 Sense[32];
    u8 Data[255];
};
static_assert(offsetof(LamInquiryRequest, Sense) == 48);
static_assert(offsetof(LamInquiryRequest, Data) == 80);
#define LAM_INQUIRY_EXCHANGED 335u

// The native path of a device name in a zeroed buffer of LAM_NATIVE_PATH_CHARS wide characters;
// inquiry adds the rule that a \\.\X name must begin with a backslash.
std::u16string NativePath(const char* name, bool inquiry) {
    char path[LAM_NATIVE_PATH_CHARS] = {};
    unsigned disk = 0;
    size_t length = std::strlen(name);
    if (std::sscanf(name, "harddisk%u", &disk) == 1) {
        std::snprintf(path, sizeof path, "\\Device\\harddisk%u\\Partition0", disk);
    } else if (strncasecmp(name, "\\Device\\", 8) == 0) {
        std::snprintf(path, sizeof path, "%s", name);
    } else if (length > 3 && name[1] == '\\' && (!inquiry || name[0] == '\\')) {
        std::snprintf(path, sizeof path, "%s", name);
        path[1] = '?';
        path[2] = '?';
    } else {
        std::snprintf(path, sizeof path, "\\Device\\harddisk%u\\Partition0", static_cast<unsigned>(std::atoi(name)));
    }
    char16_t wide[LAM_NATIVE_PATH_CHARS] = {};
    MultiByteToWideChar(CP_ACP, 0, path, static_cast<int>(std::strlen(path)), wide, LAM_NATIVE_PATH_CHARS - 1);
    return wide;
}

NTSTATUS OpenDevice(HANDLE* handle, const std::u16string& path) {
    if (gNt.OpenFile == nullptr && !LamNtEntryPoints())
        return STATUS_UNSUCCESSFUL;
    UNICODE_STRING name;
    gNt.InitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes{};
    attributes.Length = OBJECT_ATTRIBUTES32_SIZE;
    attributes.ObjectName = &name;
    attributes.Attributes = OBJ_CASE_INSENSITIVE;
    IO_STATUS_BLOCK io{};
    NTSTATUS status = gNt.OpenFile(handle, LAM_OPEN_ACCESS, &attributes, &io, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   FILE_SYNCHRONOUS_IO_ALERT);
    if (!NT_SUCCESS(status))
        return status;
    if (!NT_SUCCESS(io.Status)) {
        gNt.Close(*handle);
        return io.Status;
    }
    return STATUS_SUCCESS;
}

// Opens the device for one request: 0 and the handle, or the Windows error of the open.
u32 Open(const char* name, bool inquiry, HANDLE* handle) {
    NTSTATUS status = OpenDevice(handle, NativePath(name, inquiry));
    if (NT_SUCCESS(status))
        return 0;
    return gNt.StatusToDosError != nullptr ? gNt.StatusToDosError(status) : u32{ERROR_PROC_NOT_FOUND};
}

// A query without input into out; ERROR_INVALID_PARAMETER when it fails or answers more than size.
u32 Query(const char* name, DWORD code, void* out, DWORD size) {
    HANDLE handle;
    u32 error = Open(name, false, &handle);
    if (error != 0)
        return error;
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, code, nullptr, 0, out, size, &returned, nullptr);
    gNt.Close(handle);
    return ok && returned <= size ? 0u : u32{ERROR_INVALID_PARAMETER};
}

}  // namespace

int LamNtEntryPoints(void) {
    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    if (ntdll == nullptr)
        return 0;
    gNt.OpenFile = reinterpret_cast<NtOpenFileProc>(GetProcAddress(ntdll, "NtOpenFile"));
    gNt.Close = reinterpret_cast<NtCloseProc>(GetProcAddress(ntdll, "NtClose"));
    gNt.InitUnicodeString = reinterpret_cast<RtlInitUnicodeStringProc>(GetProcAddress(ntdll, "RtlInitUnicodeString"));
    gNt.StatusToDosError = reinterpret_cast<RtlNtStatusToDosErrorProc>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
    bool found = gNt.OpenFile != nullptr && gNt.Close != nullptr && gNt.InitUnicodeString != nullptr &&
                 gNt.StatusToDosError != nullptr;
    if (!found)
        gNt = NtEntryPoints{};
    return found ? 1 : 0;
}

u32 LamScsiInquiry(const char* device, int vpd, u8 page, u8* buffer, u32 length) {
    if (length > sizeof(LamInquiryRequest::Data))
        return ERROR_INVALID_PARAMETER;
    HANDLE handle;
    u32 error = Open(device, true, &handle);
    if (error != 0)
        return error;
    LamInquiryRequest request;
    std::memset(&request, 0, sizeof request);
    request.Header.Length = sizeof(SCSI_PASS_THROUGH32);
    request.Header.CdbLength = 6;
    request.Header.SenseInfoLength = sizeof request.Sense;
    request.Header.DataIn = SCSI_IOCTL_DATA_IN;
    request.Header.DataTransferLength = sizeof request.Data;
    request.Header.TimeOutValue = LAM_INQUIRY_TIMEOUT;
    request.Header.DataBufferOffset = offsetof(LamInquiryRequest, Data);
    request.Header.SenseInfoOffset = offsetof(LamInquiryRequest, Sense);
    request.Header.Cdb[0] = 0x12;
    request.Header.Cdb[1] = vpd != 0 ? 1 : 0;
    request.Header.Cdb[2] = page;
    request.Header.Cdb[4] = static_cast<u8>(length);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, IOCTL_SCSI_PASS_THROUGH, &request, sizeof(SCSI_PASS_THROUGH32), &request,
                              LAM_INQUIRY_EXCHANGED, &returned, nullptr);
    error = ok ? 0 : GetLastError();
    gNt.Close(handle);
    if (error == 0)
        std::memcpy(buffer, request.Data, length);
    return error;
}

u32 LamGetDeviceNumber(const char* device, u32* number) {
    STORAGE_DEVICE_NUMBER answer{};
    u32 error = Query(device, IOCTL_STORAGE_GET_DEVICE_NUMBER, &answer, sizeof answer);
    if (error == 0)
        *number = answer.DeviceNumber;
    return error;
}

u32 LamGetScsiAddress(const char* device, char* text) {
    SCSI_ADDRESS address{};
    u32 error = Query(device, IOCTL_SCSI_GET_ADDRESS, &address, sizeof address);
    if (error == 0)
        std::snprintf(text, LAM_SCSI_ADDRESS_TEXT_SIZE, "port%u\\path%u\\tgt%u\\lun%u", address.PortNumber,
                      address.PathId, address.TargetId, address.Lun);
    return error;
}
