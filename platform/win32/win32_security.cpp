// Security identifiers, access-control lists, descriptors, tokens and AccessCheck.
#include "win32/win32_security.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "win32/win32_channel.h"
#include "win32/win32_handles.h"

namespace {

#define SID_REVISION 1
// One byte of revision, one for the number of sub-authorities and six of authority; the
// sub-authorities follow with four bytes each.
#define SID_HEADER_SIZE 8

// Pseudo-handles, never in the handle table.
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
HANDLE const kProcessHeap = reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x7FFE0000));

// Only records that this thread impersonates. The token itself is built afresh whenever
// OpenThreadToken is called.
thread_local bool t_impersonating = false;

typedef std::vector<u8> SidBytes;

// Both fields are const, so threads that share a token through the handle table can read it
// without a lock.
struct TorvToken : TorvHandleObject {
    TorvToken(bool impersonation, std::vector<SidBytes> groups)
        : TorvHandleObject(TORV_HANDLE_TOKEN), Impersonation(impersonation), Groups(std::move(groups)) {}
    const bool Impersonation;
    const std::vector<SidBytes> Groups;
};

// Builds the same byte layout as AllocateAndInitializeSid, so TokenHasSid can compare the bytes
// directly. Two sub-authorities give 8 + 2 * 4 = 16 bytes.
SidBytes MakeSid(u8 authority, std::initializer_list<u32> subAuthorities) {
    SidBytes sid(SID_HEADER_SIZE + 4 * subAuthorities.size(), 0);
    sid[0] = SID_REVISION;
    sid[1] = static_cast<u8>(subAuthorities.size());
    // The authority is a six-byte big-endian number in bytes 2 to 7, so a value below 256 goes
    // into the last of them.
    sid[7] = authority;
    size_t at = SID_HEADER_SIZE;
    for (u32 sub : subAuthorities) {
        std::memcpy(&sid[at], &sub, 4);
        at += 4;
    }
    return sid;
}

// Whether this process may administer the machine, by the rule the host applies to its peers.
bool ProcessMayAdminister() {
    // This value stands for no group, and stays when the root is not set or the socket cannot be
    // examined.
    gid_t socketGroup = static_cast<gid_t>(-1);
    const char* root = std::getenv("TORV_ROOT");
    struct stat info;
    if (root != nullptr && *root != 0 && ::stat(TorvChannelSocketPath(root).c_str(), &info) == 0)
        socketGroup = info.st_gid;
    // The first call only asks for the number of groups, so that the vector can be sized for the
    // second. If either fails, the list counts as empty and the effective ids still decide.
    int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? count : 0);
    if (count > 0)
        count = ::getgroups(count, groups.data());
    return TorvChannelMayAdminister(::geteuid(), ::getegid(), groups.data(), count > 0 ? count : 0, socketGroup);
}

// The groups are worked out when the token is made and never change after that: everyone and users
// in each token, administrators only if the process qualifies at that moment. An open token keeps
// its groups even if the process's rights change later.
HANDLE NewToken(bool impersonation) {
    std::vector<SidBytes> groups;
    groups.push_back(MakeSid(1, {SECURITY_WORLD_RID}));
    groups.push_back(MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_USERS}));
    if (ProcessMayAdminister())
        groups.push_back(MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}));
    return TorvHandleInsert(std::make_shared<TorvToken>(impersonation, std::move(groups)));
}

// Reads just the first two bytes. Limiting the count also limits what SidLength can answer for a
// SID that passes.
bool SidIsValid(const void* sid) {
    const u8* bytes = static_cast<const u8*>(sid);
    return bytes != nullptr && bytes[0] == SID_REVISION && bytes[1] <= SID_MAX_SUB_AUTHORITIES;
}

// Checks nothing itself, so the SID must have passed SidIsValid first.
DWORD SidLength(const void* sid) { return SID_HEADER_SIZE + 4u * static_cast<const u8*>(sid)[1]; }

bool TokenHasSid(const TorvToken& token, const void* sid) {
    if (!SidIsValid(sid))
        return false;
    DWORD length = SidLength(sid);
    for (const SidBytes& group : token.Groups) {
        // The sizes are compared first, so memcmp never runs past the end of the group's bytes.
        if (group.size() == length && std::memcmp(group.data(), sid, length) == 0)
            return true;
    }
    return false;
}

DWORD MapGeneric(DWORD access, const GENERIC_MAPPING* mapping) {
    static const struct {
        DWORD Bit;
        DWORD GENERIC_MAPPING::*Field;
    } kGeneric[] = {
        {GENERIC_READ, &GENERIC_MAPPING::GenericRead},
        {GENERIC_WRITE, &GENERIC_MAPPING::GenericWrite},
        {GENERIC_EXECUTE, &GENERIC_MAPPING::GenericExecute},
        {GENERIC_ALL, &GENERIC_MAPPING::GenericAll},
    };
    // Each generic bit is taken out and replaced by the specific rights the mapping gives for it;
    // other bits stay. With GenericRead 0x3, an access of 0x80000004 becomes 0x7.
    for (const auto& generic : kGeneric) {
        if ((access & generic.Bit) != 0)
            access = (access & ~generic.Bit) | mapping->*generic.Field;
    }
    return access;
}

// The access the DACL grants to the token's groups; every access when there is no DACL.
bool GrantedByDacl(const SECURITY_DESCRIPTOR* descriptor, const TorvToken& token, DWORD* granted) {
    // A missing or null DACL grants everything, while a DACL with no entries grants nothing, since
    // the sum below then stays 0.
    if ((descriptor->Control & SE_DACL_PRESENT) == 0 || descriptor->Dacl == nullptr) {
        *granted = ~0u;
        return true;
    }
    const ACL* acl = descriptor->Dacl;
    // False means a malformed list, not a refusal; AccessCheck reports it as ERROR_INVALID_ACL.
    if (acl->AclRevision != ACL_REVISION || acl->AclSize < sizeof(ACL))
        return false;
    const u8* at = reinterpret_cast<const u8*>(acl) + sizeof(ACL);
    const u8* end = reinterpret_cast<const u8*>(acl) + acl->AclSize;
    *granted = 0;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        const auto* header = reinterpret_cast<const ACE_HEADER*>(at);
        // The order matters: first that a whole header is left, and only then is AceSize read. The
        // lower bound makes each step move forward, and the upper one keeps the entry inside
        // AclSize.
        if (end - at < static_cast<ptrdiff_t>(sizeof(ACE_HEADER)) || header->AceSize < sizeof(ACE_HEADER) ||
            header->AceSize > end - at)
            return false;
        if (header->AceType == ACCESS_ALLOWED_ACE_TYPE && header->AceSize >= sizeof(ACCESS_ALLOWED_ACE)) {
            const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(at);
            if (TokenHasSid(token, &ace->SidStart))
                *granted |= ace->Mask;
        }
        at += header->AceSize;
    }
    return true;
}

}  // namespace

HANDLE GetCurrentProcess(void) { return kCurrentProcess; }
HANDLE GetCurrentThread(void) { return kCurrentThread; }
HANDLE GetProcessHeap(void) { return kProcessHeap; }

void* HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
    if (heap != kProcessHeap)
        return nullptr;
    // A request for 0 bytes takes one, so that it does not depend on what the C library answers
    // for a size of 0.
    SIZE_T size = bytes != 0 ? bytes : 1;
    return (flags & HEAP_ZERO_MEMORY) != 0 ? std::calloc(1, size) : std::malloc(size);
}

BOOL HeapFree(HANDLE heap, DWORD /*flags*/, void* block) {
    if (heap != kProcessHeap) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::free(block);
    return TRUE;
}

BOOL AllocateAndInitializeSid(SID_IDENTIFIER_AUTHORITY* authority, BYTE subAuthorityCount, DWORD sub0, DWORD sub1,
                              DWORD sub2, DWORD sub3, DWORD sub4, DWORD sub5, DWORD sub6, DWORD sub7, PSID* sid) {
    // There are only eight sub-authority arguments, so a larger count would read past the array
    // below.
    if (authority == nullptr || sid == nullptr || subAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD subs[8] = {sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7};
    // The caller owns this block and gives it back with FreeSid. Arguments beyond the count are
    // ignored.
    u8* bytes = static_cast<u8*>(std::calloc(1, SID_HEADER_SIZE + 4u * subAuthorityCount));
    if (bytes == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    bytes[0] = SID_REVISION;
    bytes[1] = subAuthorityCount;
    std::memcpy(bytes + 2, authority->Value, 6);
    std::memcpy(bytes + SID_HEADER_SIZE, subs, 4u * subAuthorityCount);
    *sid = bytes;
    return TRUE;
}

// Calls free directly, so it fits only a SID that came from AllocateAndInitializeSid. The answer
// is null in every case.
void* FreeSid(PSID sid) {
    std::free(sid);
    return nullptr;
}

// An invalid SID answers 0, and the last error is not set.
DWORD GetLengthSid(PSID sid) { return SidIsValid(sid) ? SidLength(sid) : 0; }

BOOL IsValidSid(PSID sid) { return SidIsValid(sid) ? TRUE : FALSE; }

BOOL EqualSid(PSID a, PSID b) {
    // Both are checked before their lengths are used; two invalid SIDs are not equal, even when
    // they are the same pointer.
    if (!SidIsValid(a) || !SidIsValid(b))
        return FALSE;
    return SidLength(a) == SidLength(b) && std::memcmp(a, b, SidLength(a)) == 0 ? TRUE : FALSE;
}

BOOL InitializeAcl(ACL* acl, DWORD length, DWORD revision) {
    // AclSize is a 16-bit field, so a larger length would be cut when stored: 0x10000 would become
    // 0.
    if (acl == nullptr || length < sizeof(ACL) || length > 0xFFFF || revision != ACL_REVISION) {
        SetLastError(acl == nullptr || revision != ACL_REVISION ? ERROR_INVALID_PARAMETER : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Only the header is cleared. The space behind it may hold anything, because AceCount is 0 and
    // says that no entry is there yet.
    std::memset(acl, 0, sizeof(ACL));
    acl->AclRevision = ACL_REVISION;
    acl->AclSize = static_cast<WORD>(length);
    return TRUE;
}

BOOL AddAccessAllowedAce(ACL* acl, DWORD revision, DWORD mask, PSID sid) {
    if (acl == nullptr || acl->AclRevision != ACL_REVISION || revision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (!SidIsValid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    u8* at = reinterpret_cast<u8*>(acl) + sizeof(ACL);
    u8* end = reinterpret_cast<u8*>(acl) + acl->AclSize;
    // No free position is stored, so it is found by adding up the sizes of the entries already
    // there. Their AceSize values must therefore be right.
    for (WORD i = 0; i < acl->AceCount; ++i)
        at += reinterpret_cast<ACE_HEADER*>(at)->AceSize;
    // SidStart is the first four bytes of the SID itself, so it is taken off to avoid counting it
    // twice: a 16-byte SID gives 12 - 4 + 16 = 24.
    DWORD size = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + SidLength(sid);
    // The first test keeps the difference from being negative, which the cast would turn into a
    // huge amount of free space.
    if (at > end || size > static_cast<DWORD>(end - at)) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    ACCESS_ALLOWED_ACE ace{};
    ace.Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace.Header.AceSize = static_cast<WORD>(size);
    ace.Mask = mask;
    std::memcpy(at, &ace, offsetof(ACCESS_ALLOWED_ACE, SidStart));
    std::memcpy(at + offsetof(ACCESS_ALLOWED_ACE, SidStart), sid, SidLength(sid));
    // Counted only after its bytes are in place; a call that fails leaves the list as it was.
    acl->AceCount++;
    return TRUE;
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Afterwards there is no DACL, owner or group. AccessCheck refuses the descriptor until both
    // owner and group are set.
    std::memset(descriptor, 0, sizeof(SECURITY_DESCRIPTOR));
    static_cast<SECURITY_DESCRIPTOR*>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, ACL* dacl, BOOL /*defaulted*/) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    sd->Control = present ? (sd->Control | SE_DACL_PRESENT) : (sd->Control & ~SE_DACL_PRESENT);
    // Only the pointer is kept, so the ACL must outlive the descriptor, and entries added to it
    // later count as well. Present with a null dacl grants every access.
    sd->Dacl = present ? dacl : nullptr;
    return TRUE;
}

BOOL SetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR descriptor, PSID group, BOOL /*defaulted*/) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    // The pointer is stored unchecked and not copied. A bad SID shows up only in
    // IsValidSecurityDescriptor.
    sd->Group = group;
    return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL /*defaulted*/) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    sd->Owner = owner;
    return TRUE;
}

// A null owner or group is valid here, though AccessCheck demands both. The DACL is not examined;
// its faults come out when GrantedByDacl walks it.
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    bool valid = sd != nullptr && sd->Revision == SECURITY_DESCRIPTOR_REVISION &&
                 (sd->Owner == nullptr || SidIsValid(sd->Owner)) && (sd->Group == nullptr || SidIsValid(sd->Group));
    if (!valid)
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return valid ? TRUE : FALSE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
    // The level is only checked for its range and has no further effect.
    if (level > SecurityDelegation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    t_impersonating = true;
    return TRUE;
}

BOOL RevertToSelf(void) {
    // Tokens opened before this stay usable, since they do not depend on the flag.
    t_impersonating = false;
    return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD /*desiredAccess*/, BOOL /*openAsSelf*/, HANDLE* token) {
    // Only the pseudo-handle of the current thread is accepted, because the flag can be read only
    // for the calling thread.
    if (thread != kCurrentThread || token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // ImpersonateSelf must have run on this same thread first. Each success makes a new handle for
    // the caller to close.
    if (!t_impersonating) {
        SetLastError(ERROR_NO_TOKEN);
        return FALSE;
    }
    *token = NewToken(true);
    return *token != nullptr ? TRUE : FALSE;
}

// The token made here is not an impersonation token, so AccessCheck refuses it with
// ERROR_NO_IMPERSONATION_TOKEN.
BOOL OpenProcessToken(HANDLE process, DWORD /*desiredAccess*/, HANDLE* token) {
    if (process != kCurrentProcess || token == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *token = NewToken(false);
    return *token != nullptr ? TRUE : FALSE;
}

// The return value says whether the check could be made, and accessStatus says how it came out. A
// refusal therefore returns TRUE, with ERROR_ACCESS_DENIED as the last error, and callers have to
// look at both.
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE clientToken, DWORD desiredAccess,
                 GENERIC_MAPPING* genericMapping, PRIVILEGE_SET* privilegeSet, LPDWORD privilegeSetLength,
                 LPDWORD grantedAccess, BOOL* accessStatus) {
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(descriptor);
    if (!IsValidSecurityDescriptor(sd) || sd->Owner == nullptr || sd->Group == nullptr) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return FALSE;
    }
    std::shared_ptr<TorvHandleObject> object = TorvHandleLookup(clientToken, TORV_HANDLE_TOKEN);
    if (object == nullptr)
        return FALSE;
    const TorvToken& token = static_cast<const TorvToken&>(*object);
    if (!token.Impersonation) {
        SetLastError(ERROR_NO_IMPERSONATION_TOKEN);
        return FALSE;
    }
    if (genericMapping == nullptr || grantedAccess == nullptr || accessStatus == nullptr ||
        privilegeSetLength == nullptr || privilegeSet == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The size needed is written back, so the caller can try again with a large enough buffer.
    if (*privilegeSetLength < sizeof(PRIVILEGE_SET)) {
        *privilegeSetLength = sizeof(PRIVILEGE_SET);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    privilegeSet->PrivilegeCount = 0;
    // Generic bits have to be mapped before the comparison, since entries are compared by their
    // plain masks.
    DWORD wanted = MapGeneric(desiredAccess, genericMapping);
    DWORD granted = 0;
    if (!GrantedByDacl(sd, token, &granted)) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    // All or nothing: wanting 0x3 with 0x1 granted leaves 0x2 over, so the access is refused and
    // grantedAccess is 0. Wanting nothing is refused too.
    if (wanted != 0 && (wanted & ~granted) == 0) {
        *grantedAccess = wanted;
        *accessStatus = TRUE;
    } else {
        *grantedAccess = 0;
        *accessStatus = FALSE;
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return TRUE;
}
