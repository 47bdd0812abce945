// The platform layer's sender and device names. The sender opens "\\?\Torv2" on a synchronous
// channel, and a second, overlapped channel for command 41; both stay open until PlatfClose.
#include "platfinc.h"

#include <cstdio>
#include <cstring>

#include "libmp_snapshot.h"
#include "win32/win32_io.h"
#include "win32/win32_security.h"

namespace {

// One state serves the whole process. The handles start invalid and are opened on first use; Admin
// means something only once AdminChecked is set.
struct PlatfState {
    LibmpPrintFunc Print;
    u32 Context;
    HANDLE Sync = INVALID_HANDLE_VALUE;
    HANDLE Overlapped = INVALID_HANDLE_VALUE;
    bool AdminChecked;
    bool Admin;
};
PlatfState gPlatf;

#define PLATF_FIELD_DEVICE 10
#define PLATF_FIELD_MAX 64

template <typename... Args>
void Print(const char* format, Args... args) {
    // Messages sent before PlatfInit has set a print function are dropped.
    if (gPlatf.Print != nullptr)
        gPlatf.Print(gPlatf.Context, format, args...);
}

// Marking the handle invalid makes a second close do nothing and lets the next PlatfIocmd open the
// channel again.
void CloseChannel(HANDLE* handle) {
    if (*handle != INVALID_HANDLE_VALUE) {
        CloseHandle(*handle);
        *handle = INVALID_HANDLE_VALUE;
    }
}

// Sends the header on the channel; for command 41 waits for the overlapped request to end. False
// with the Windows error when the request failed or could not be waited for.
bool Exchange(HANDLE channel, HANDLE event, VyreIocmdHeader* header, DWORD* error) {
    DWORD returned = 0;
    if (event == nullptr) {
        // The header is both input and output buffer, so the driver's Status comes back in the
        // same struct.
        if (DeviceIoControl(channel, IOCTL_TORV_IOCMD, header, sizeof(*header), header, sizeof(*header), &returned,
                            nullptr))
            return true;
        *error = GetLastError();
        return false;
    }
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;
    // A request that completes at once also signals the event, so it takes the same path below as
    // a pending one. Only an error other than ERROR_IO_PENDING means that nothing was started.
    if (!DeviceIoControl(channel, IOCTL_TORV_IOCMD, header, sizeof(*header), header, sizeof(*header), &returned,
                         &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
        *error = GetLastError();
        return false;
    }
    // An ended wait is not yet an answer: a request that ended without one is a failure.
    if (WaitForSingleObject(event, INFINITE) != WAIT_OBJECT_0 ||
        !GetOverlappedResult(channel, &overlapped, &returned, TRUE)) {
        *error = GetLastError();
        return false;
    }
    ResetEvent(event);
    return true;
}

// The device-number command; false when it did not reach the driver or the base refused it.
bool QueryDeviceNumber(VyreDeviceNumber* query) {
    // Passing a status pointer keeps PlatfIocmd from printing a refusal; it then returns 1 for any
    // answer, so the status must be tested as well.
    u32 status = 0;
    return PlatfIocmd("vyre", VYRE_IOC_DEVICE_NUMBER, query, sizeof(*query), &status) == 1 && status == 0;
}

}  // namespace

// Besides storing the print target, this installs the comparator that orders device records by
// number instead of by name.
int PlatfInit(LibmpPrintFunc print, u32 context) {
    gPlatf.Print = print;
    gPlatf.Context = context;
    LibmpSetRecordComparator(PlatfCompareDeviceRecords);
    return 1;
}

// The administrator result is kept, so commands sent after a close reopen their channel without a
// new check.
int PlatfClose(void) {
    CloseChannel(&gPlatf.Sync);
    CloseChannel(&gPlatf.Overlapped);
    return PlatfFreeDeviceNames();
}

int PlatfRefreshConfig(void) { return 1; }

// Returns 1 when the driver answered and 0 otherwise. With a status pointer, a refusal also
// returns 1 and the code goes to *status; without one it is printed and returns 0. When no answer
// came, *status is not written.
int PlatfIocmd(const char* extension, u32 command, void* data, u32 length, u32* status) {
    // The check runs once per process, so the message about the missing privilege appears once,
    // though each later command still fails.
    if (!gPlatf.AdminChecked) {
        gPlatf.AdminChecked = true;
        gPlatf.Admin = PlatfIsAdmin() != 0;
        if (!gPlatf.Admin)
            Print("A required privilege is not held by the client. ");
    }
    // The name must be shorter than the field, because its terminator is copied into the header
    // too.
    if (!gPlatf.Admin || extension == nullptr || std::strlen(extension) >= VYRE_IOCMD_NAME_LEN)
        return 0;
    bool wait = command == VYRE_CORE_WAIT_COMMAND;
    HANDLE event = nullptr;
    if (wait) {
        // The event is manual-reset, as GetOverlappedResult requires: the wait before it must not
        // consume the signal.
        event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr)
            return 0;
    }
    // Windows runs requests on a synchronous handle one after the other, so a long wait on that
    // handle would hold up the ordinary commands. The wait command therefore has its own.
    HANDLE* channel = wait ? &gPlatf.Overlapped : &gPlatf.Sync;
    if (*channel == INVALID_HANDLE_VALUE) {
        DWORD flags = FILE_FLAG_NO_BUFFERING | FILE_ATTRIBUTE_NORMAL | (wait ? DWORD{FILE_FLAG_OVERLAPPED} : DWORD{0});
        *channel = CreateFileA(PLATF_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, flags, nullptr);
        // The handle stays invalid after a failed open, so the next command tries again.
        if (*channel == INVALID_HANDLE_VALUE) {
            Print("Cannot open %s.\n", PLATF_DEVICE_PATH);
            if (event != nullptr)
                CloseHandle(event);
            return 0;
        }
    }
    VyreIocmdHeader header;
    std::memset(&header, 0, sizeof(header));
    std::memcpy(header.Name, extension, std::strlen(extension) + 1);
    header.Command = command;
    header.Length = length;
    TorvAddr32Buffer staged;
    // The header carries the address that TorvAddr32 gives for the staged buffer, not data itself,
    // so staged must live until Exchange has returned.
    if (TorvAddr32Stage(&staged, data, length) != 0) {
        Print("Iocmd %s.%d failed %d.\n", extension, command, ERROR_NOT_ENOUGH_MEMORY);
        if (event != nullptr)
            CloseHandle(event);
        return 0;
    }
    header.Data = TorvAddr32(&staged);
    DWORD error = 0;
    bool answered = Exchange(*channel, event, &header, &error);
    // Released on both outcomes and before any return below; the flag tells it whether the driver
    // answered.
    TorvAddr32Release(&staged, answered);
    if (event != nullptr)
        CloseHandle(event);
    if (!answered) {
        Print("Iocmd %s.%d failed %d.\n", extension, command, error);
        return 0;
    }
    if (header.Status != 0 && status == nullptr) {
        Print("Iocmd %s.%d failed; %s (0x%x)\n", extension, command, LibmpErrorText(extension, header.Status),
              header.Status);
        return 0;
    }
    if (status != nullptr)
        *status = header.Status;
    return 1;
}

int PlatfIsAdmin(void) {
    BOOL isAdmin = FALSE;
    HANDLE token = nullptr;
    PSID admins = nullptr;
    SECURITY_DESCRIPTOR* descriptor = nullptr;
    ACL* acl = nullptr;
    // AccessCheck accepts only an impersonation token, so the thread impersonates its own process
    // and then opens the thread's token.
    ImpersonateSelf(SecurityImpersonation);
    bool ready = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &token) ||
                 (GetLastError() == ERROR_NO_TOKEN && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    // Each step runs only if those before it succeeded. What was not made stays null, which the
    // cleanup at the end relies on.
    ready = ready && AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                              0, 0, 0, 0, 0, &admins);
    if (ready) {
        descriptor = static_cast<SECURITY_DESCRIPTOR*>(
            HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, SECURITY_DESCRIPTOR_MIN_LENGTH));
        // The 16 bytes are the ACL header (8) and the fixed part of one access-allowed entry (8);
        // the SID follows. The Administrators SID takes 16 bytes, so the list takes 32.
        DWORD aclLength = GetLengthSid(admins) + 16;
        acl = static_cast<ACL*>(HeapAlloc(GetProcessHeap(), 0, aclLength));
        // The descriptor grants access to Administrators alone. Group and owner are set as well
        // because AccessCheck rejects a descriptor without them.
        ready = descriptor != nullptr && acl != nullptr && InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                InitializeAcl(acl, aclLength, ACL_REVISION) && AddAccessAllowedAce(acl, ACL_REVISION, 3, admins) &&
                SetSecurityDescriptorDacl(descriptor, TRUE, acl, FALSE) &&
                SetSecurityDescriptorGroup(descriptor, admins, FALSE) &&
                SetSecurityDescriptorOwner(descriptor, admins, FALSE) && IsValidSecurityDescriptor(descriptor);
    }
    if (ready) {
        // The access bits are private to this check: 1 is read, 2 is write and 3 is both. The
        // entry grants 3 and the check asks for 1, so the result depends only on whether
        // Administrators is enabled in the token.
        GENERIC_MAPPING mapping{1, 2, 0, 3};
        PRIVILEGE_SET privileges;
        DWORD privilegesLength = sizeof(privileges);
        DWORD granted = 0;
        if (!AccessCheck(descriptor, token, 1, &mapping, &privileges, &privilegesLength, &granted, &isAdmin))
            isAdmin = FALSE;
    }
    // Done on success and failure alike, or the thread would go on impersonating after the return.
    RevertToSelf();
    if (acl != nullptr)
        HeapFree(GetProcessHeap(), 0, acl);
    if (descriptor != nullptr)
        HeapFree(GetProcessHeap(), 0, descriptor);
    if (admins != nullptr)
        FreeSid(admins);
    if (token != nullptr)
        CloseHandle(token);
    return isAdmin ? 1 : 0;
}

// The low byte of portWord is the port and bits 8-14 are the path; higher bits are ignored. 0x0302
// gives "port2\path3". out needs 64 bytes.
void PlatfPathName(u32 portWord, u32 target, u32 lun, int withTarget, char* out) {
    u32 port = portWord & 0xFF;
    u32 path = (portWord >> 8) & 0x7F;
    if (withTarget)
        std::snprintf(out, 64, "port%u\\path%u\\tgt%u\\lun%u", port, path, target, lun);
    else
        std::snprintf(out, 64, "port%u\\path%u", port, path);
}

int PlatfDeviceName(i32 number, char* out) {
    if (out == nullptr)
        return 0;
    out[0] = 0;
    u32 bits = static_cast<u32>(number);
    // This must precede the test of the top bit: -1 has that bit set too and would print as a
    // c/t/d name.
    if (number == -1) {
        std::snprintf(out, 32, "harddisk??");
        return 1;
    }
    // The top bit marks a packed address that needs no driver query: 0x80020305 prints as
    // "c2t3d5".
    if ((bits & 0x80000000u) != 0) {
        std::snprintf(out, 32, "c%ut%ud%u", (bits >> 16) & 0x7FFF, (bits >> 8) & 0xFF, bits & 0xFF);
        return 1;
    }
    VyreDeviceNumber query;
    std::memset(&query, 0, sizeof(query));
    // One number is given and the other preset to -1, so a disk number still at -1 after the
    // answer means there is none to show.
    query.DeviceNumber = number;
    query.DiskNumber = -1;
    if (!QueryDeviceNumber(&query))
        return 0;
    if (query.DiskNumber == -1)
        std::snprintf(out, 32, "harddisk??");
    else
        std::snprintf(out, 32, "harddisk%d", query.DiskNumber);
    return 1;
}

int PlatfDeviceNumber(const char* name, i32* out) {
    *out = -1;
    int c, t, d, disk;
    // "c2t3d5" packs to 0x80020305. Bits that do not fit, above 15 for c and above 8 for t and d,
    // are cut off.
    if (std::sscanf(name, "c%dt%dd%d", &c, &t, &d) == 3) {
        *out = static_cast<i32>(0x80000000u | (static_cast<u32>(c) & 0x7FFF) << 16 | (static_cast<u32>(t) & 0xFF) << 8 |
                                (static_cast<u32>(d) & 0xFF));
        return 1;
    }
    if (std::sscanf(name, "harddisk%d", &disk) == 1) {
        VyreDeviceNumber query;
        std::memset(&query, 0, sizeof(query));
        query.DeviceNumber = -1;
        query.DiskNumber = disk;
        if (!QueryDeviceNumber(&query))
            return 0;
        *out = query.DeviceNumber;
        return 1;
    }
    if (std::strcmp(name, "harddisk??") == 0)
        return 1;
    Print("Illegal device %s.\n", name);
    return 0;
}

// Id holds bus at 0-3, target at 8-15, lun at 16-23 and a 1 at 24-27, in the machine's byte order.
// Bytes 4-7 stay zero from the memset, so equal addresses give equal ids.
void PlatfMakeNativeId(const char* extension, u32 bus, u64 target, u64 lun, UlkDeviceId* out) {
    std::memset(out, 0, sizeof(*out));
    std::strncpy(out->Owner, extension, sizeof(out->Owner) - 1);
    out->Format = 1;
    out->Kind = ULK_DEVID_NATIVE;
    u32 one = 1;
    std::memcpy(out->Id + 0, &bus, sizeof(bus));
    std::memcpy(out->Id + 8, &target, sizeof(target));
    std::memcpy(out->Id + 16, &lun, sizeof(lun));
    std::memcpy(out->Id + 24, &one, sizeof(one));
}

int PlatfCompareDeviceRecords(const char* a, const char* b) {
    char fieldA[PLATF_FIELD_MAX + 1], fieldB[PLATF_FIELD_MAX + 1];
    LibmpRecordField(a, PLATF_FIELD_DEVICE, fieldA, sizeof(fieldA));
    LibmpRecordField(b, PLATF_FIELD_DEVICE, fieldB, sizeof(fieldB));
    i32 numberA, numberB;
    // Numbers are used only if both names resolve; otherwise the field texts decide. A "harddiskN"
    // name costs a driver query in each comparison.
    if (PlatfDeviceNumber(fieldA, &numberA) && PlatfDeviceNumber(fieldB, &numberB)) {
        u32 ua = static_cast<u32>(numberA), ub = static_cast<u32>(numberB);
        return ua < ub ? -1 : ua > ub ? 1 : 0;
    }
    int order = std::strcmp(fieldA, fieldB);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}
