// The module list: start-up and enabling, the claim of a device, the page reads, and commands
// 60-64.
#include "mp_lam.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "torv_event.h"

namespace MP_NS {

#define MP_LAM_TAG_DESCRIPTOR MP_PROFILE_MEM_TAG('L', 'd')
#define MP_LAM_TAG_PAGE MP_PROFILE_MEM_TAG('L', 'p')
#define MP_LAM_TAG_MANAGED MP_PROFILE_MEM_TAG('L', 'm')

MpLamState MpLams;

void MpLamCopyName(char* out, u32 size, const char* in) {
    std::memset(out, 0, size);
    std::strncpy(out, in, size - 1);
}

// ---- Start and stop ------------------------------------------------------------------------
// Found or made at the head of the list: the list reads in the reverse of the order made.
static MpLamDescriptor* MpLamFindOrMake(const char* name) {
    MpLamDescriptor* module = MpFindLam(name);
    if (module == nullptr) {
        module = static_cast<MpLamDescriptor*>(
            TorvPlatformMalloc(sizeof *module, TORV_MEM_CLASS_ZERO, MP_LAM_TAG_DESCRIPTOR));
        if (module == nullptr) {
            return nullptr;
        }
        module->version = 1;
        MpLamCopyName(module->name, sizeof module->name, name);
        TorvInitializeSema(&module->sema, MP_PROFILE_NAME "LamDescriptorSema", 1);
        module->noDeadPathTests = MpLams.defaultNoDeadPathTests;
        module->proactiveDeathOff = MpLams.disableProactiveDeath;
        module->deadRetestInterval = MpLams.deadRetestInterval;
        MpLamFillBuiltIn(module);
        module->next = MpLams.head;
        MpLams.head = module;
    }
    module->refs++;
    return module;
}

void MpInitLams(u32 thirdPartyArrays, const WCHAR* managedLams) {
    TorvInitializeSema(&MpLams.sema, MP_PROFILE_NAME "LamSema", 1);
    MpLams.created = 1;
    TorvGetSema(&MpLams.sema);
    for (const char* name : {"generic", "hpxp", "hitachi", "ess", "omnivar"}) {
        MpLamFindOrMake(name);
    }
    MpWinEnableLams(thirdPartyArrays, managedLams);
    TorvPutSema(&MpLams.sema);
}

// 1 when an entry of the list begins with the listing name, compared without case over the
// name's length; every module is listed when there is no list.
static int MpLamListed(const WCHAR* list, const char* name) {
    if (list == nullptr) {
        return 1;
    }
    size_t length = std::strlen(name);
    for (const WCHAR* entry = list; *entry != 0;) {
        size_t i = 0;
        while (i < length && entry[i] != 0 && entry[i] < 0x80 &&
               std::tolower(static_cast<int>(entry[i])) == std::tolower(static_cast<unsigned char>(name[i]))) {
            i++;
        }
        if (i == length) {
            return 1;
        }
        while (*entry != 0) {
            entry++;
        }
        entry++;
    }
    return 0;
}

static void MpLamEnable(MpLamDescriptor* module, int listed) {
    module->enabledAtStart = 1;
    module->state = listed ? MP_LAM_MANAGED : MP_LAM_DISABLED;
}

void MpWinEnableLams(u32 thirdPartyArrays, const WCHAR* managedLams) {
    for (const char* name : {"hpxp", "hitachi", "ess"}) {
        MpLamDescriptor* module = MpFindLam(name);
        if (module == nullptr) {
            TorvLogMessage(VYRE_LOG_TRACE, MP_PROFILE_NAME "WinEnableLams() -- %s Lam was not found\n", name);
            continue;
        }
        if (thirdPartyArrays != 0) {
            MpLamEnable(module, MpLamListed(managedLams, name));
        } else {
            module->state = MP_LAM_DISABLED;
        }
    }
    if (MpLamDescriptor* generic = MpFindLam("generic")) {
        MpLamEnable(generic, MpLamListed(managedLams, "generic"));
        MpAddManagedArray("QEL", "BRANTOR_ISCSI", 1);
    }
    if (MpLamDescriptor* omnivar = MpFindLam("omnivar")) {
        int listed = MpLamListed(managedLams, "vqe");
        MpLamEnable(omnivar, listed);
        if (listed) {
            TorvLogMessage(VYRE_LOG_TRACE, MP_PROFILE_NAME "WinEnableLams() -- VQE Lams was enabled\n");
        }
    }
}

void MpFreeLams(void) {
    while (MpLamDescriptor* module = MpLams.head) {
        MpLams.head = module->next;
        TorvFreeSema(&module->sema);
        TorvPlatformFree(module);
    }
    while (MpManagedArray* entry = MpLams.managed) {
        MpLams.managed = entry->next;
        TorvPlatformFree(entry);
    }
    if (MpLams.created != 0) {
        TorvFreeSema(&MpLams.sema);
    }
    std::memset(&MpLams, 0, sizeof MpLams);
}

// ---- The managed arrays of generic ------------------------------------------------------------
static MpManagedArray* MpFindManagedArray(const char* vendor, const char* product) {
    for (MpManagedArray* entry = MpLams.managed; entry != nullptr; entry = entry->next) {
        if (std::strcmp(entry->vendor, vendor) == 0 && std::strcmp(entry->product, product) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void MpAddManagedArray(const char* vendor, const char* product, u32 claimValue) {
    char v[8];
    char p[16];
    MpLamCopyName(v, sizeof v, vendor);
    MpLamCopyName(p, sizeof p, product);
    if (MpFindManagedArray(v, p) != nullptr) {
        return;
    }
    auto* entry = static_cast<MpManagedArray*>(
        TorvPlatformMalloc(sizeof(MpManagedArray), TORV_MEM_CLASS_ZERO, MP_LAM_TAG_MANAGED));
    if (entry == nullptr) {
        return;
    }
    std::memcpy(entry->vendor, v, sizeof v);
    std::memcpy(entry->product, p, sizeof p);
    entry->claimValue = claimValue;
    entry->next = MpLams.managed;
    MpLams.managed = entry;
}

u32 MpManagedArrayClaim(const u8* inquiry) {
    for (MpManagedArray* entry = MpLams.managed; entry != nullptr; entry = entry->next) {
        if (std::strncmp(reinterpret_cast<const char*>(inquiry) + 8, entry->vendor, std::strlen(entry->vendor)) == 0 &&
            std::strncmp(reinterpret_cast<const char*>(inquiry) + 16, entry->product, std::strlen(entry->product)) ==
                0) {
            return entry->claimValue;
        }
    }
    return 0;
}

// ---- Lookups and claims ----------------------------------------------------------------------------
MpLamDescriptor* MpFindLam(const char* name) {
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        if (std::strcmp(module->name, name) == 0) {
            return module;
        }
    }
    return nullptr;
}

MpLamDescriptor* MpLamClaiming(const u8* identity) {
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        TorvGetSema(&module->sema);
        int claims = module->state != MP_LAM_DISABLED && module->ops.Claim != nullptr && module->ops.Claim(identity);
        TorvPutSema(&module->sema);
        if (claims) {
            return module;
        }
    }
    return nullptr;
}

int MpClaimDevice(TorvDev* device, u32 flag, u8* identity, MpLamDescriptor** claiming, TorvSCSIStatus* status) {
    std::memset(identity, 0, MP_LAM_IDENTITY_SIZE);
    if (UlkInquiry(device, identity, status) != 0) {
        return 1;
    }
    std::memset(identity + MP_LAM_INQUIRY_SIZE, 0, MP_LAM_IDENTITY_SIZE - MP_LAM_INQUIRY_SIZE);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        TorvGetSema(&module->sema);
        if (module->state != MP_LAM_DISABLED && module->ops.Claim != nullptr && module->ops.Claim(identity)) {
            *claiming = module;
            int failed = module->ops.ReadIdPages != nullptr ? module->ops.ReadIdPages(device, flag, identity) : 1;
            TorvPutSema(&module->sema);
            return failed;
        }
        TorvPutSema(&module->sema);
    }
    return 1;
}

int MpGetArrayPortId(const u8* identity, MpLamPortId* out) {
    std::memset(out->bytes, 0, 4);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        if (module->ops.Claim != nullptr && module->ops.Claim(identity) && module->ops.GetPortId != nullptr) {
            return module->ops.GetPortId(identity, out);
        }
    }
    return 1;
}

void MpLamVolIdText(const MpLamVolId* key, char out[MP_LAM_VOL_TEXT_SIZE]) {
    std::memset(out, 0, MP_LAM_VOL_TEXT_SIZE);
    if (key->kind == MP_LAM_KIND_TEXT_28 || key->kind == MP_LAM_KIND_TEXT_32) {
        u32 from = key->kind == MP_LAM_KIND_TEXT_28 ? 4 : 0;
        std::memcpy(out, key->id + from, sizeof key->id - from);
        return;
    }
    // Kind 9, and kind 8 that no module makes: the bytes as hexadecimal digits.
    for (u32 i = 0; i < sizeof key->id; i++) {
        std::snprintf(out + 2 * i, 3, "%02X", key->id[i]);
    }
}

// ---- Page reads -------------------------------------------------------------------------------------
#define MP_LAM_EVPD_SIZE 255u

void MpFreeInquiryPages(MpInquiryPage* pages, u32 count) {
    for (u32 i = 0; i < count; i++) {
        if (pages[i].data != nullptr) {
            TorvPlatformFree(pages[i].data);
            pages[i].data = nullptr;
        }
        pages[i].length = 0;
    }
}

// One page: the copy holds page length + 4 bytes, but never more than arrived.
static int MpReadPage(TorvDev* device, MpInquiryPage* page, u8* reply, TorvSCSIStatus* status) {
    std::memset(reply, 0, MP_LAM_EVPD_SIZE);
    TorvSCSIRequest request;
    std::memset(&request, 0, sizeof request);
    request.Flags = TORV_SCSI_DATA_IN;
    request.CdbLength = 6;
    const u8 cdb[6] = {0x12, 0x01, static_cast<u8>(page->page), 0x00, MP_LAM_EVPD_SIZE, 0x00};
    std::memcpy(request.Cdb, cdb, sizeof cdb);
    request.Data = reply;
    request.DataLength = MP_LAM_EVPD_SIZE;
    std::memset(status, 0, sizeof *status);
    Tirp* command = TorvCreateSCSITirp(device, &request);
    if (command == nullptr) {
        status->CmdStatus = TORV_CMD_NOT_SENT;
        return 1;
    }
    TorvDispatch(device, command);
    TorvGetSCSIStatus(command, status);
    int succeeded = TorvTirpSucceeded(command);
    TorvDestroySCSITirp(command);
    if (!succeeded) {
        return 1;
    }
    u32 length = ULK_MIN(static_cast<u32>(reply[3]) + 4, ULK_MIN(status->BytesTransferred, MP_LAM_EVPD_SIZE));
    page->data = static_cast<u8*>(TorvPlatformMalloc(length + 1, TORV_MEM_CLASS_ZERO, MP_LAM_TAG_PAGE));
    if (page->data == nullptr) {
        return 1;
    }
    std::memcpy(page->data, reply, length);
    page->length = length;
    return 0;
}

int MpGetInquiry(TorvDev* device, MpInquiryPage* pages, u32 count) {
    u8 reply[MP_LAM_EVPD_SIZE];
    for (u32 i = 0; i < count; i++) {
        pages[i].data = nullptr;
        pages[i].length = 0;
    }
    for (u32 i = 0; i < count; i++) {
        TorvSCSIStatus status;
        if (MpReadPage(device, &pages[i], reply, &status) != 0) {
            TorvLogMessage(VYRE_LOG_TRACE,
                           MP_PROFILE_NAME "GetInquiry (pDevice 0x%lx) Could not get page 0x%x, Stauts 0x%x.\n",
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(device)), pages[i].page,
                           status.ScsiStatus);
            MpFreeInquiryPages(pages, count);
            return 1;
        }
    }
    return 0;
}

// ---- Commands 60-64 -----------------------------------------------------------------------------------
// The name field of a command buffer, ended within the field.
static void MpLamNameOf(const char* field, char out[MP_LAM_NAME_SIZE]) {
    std::memcpy(out, field, MP_LAM_NAME_SIZE - 1);
    out[MP_LAM_NAME_SIZE - 1] = 0;
}

void (*MpLamOnDisable)(const MpLamDescriptor* module) = nullptr;

static u32 MpIocmdSetLamState(MpLamStateRecord* record) {
    char name[MP_LAM_NAME_SIZE];
    MpLamNameOf(record->name, name);
    MpLamDescriptor* module = MpFindLam(name);
    if (module == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    TorvGetSema(&module->sema);
    module->state = record->value;
    TorvPutSema(&module->sema);
    if (record->value == MP_LAM_DISABLED && MpLamOnDisable != nullptr) {
        MpLamOnDisable(module);
    }
    return VYRE_OK;
}

static MpLamDescriptor* MpLamAt(u32 index) {
    MpLamDescriptor* module = MpLams.head;
    for (u32 i = 0; module != nullptr && i < index; i++) {
        module = module->next;
    }
    return module;
}

static u32 MpIocmdGetLamInfo(MpLamInfo* info) {
    MpLamDescriptor* module = MpLamAt(info->index);
    if (module == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    TorvGetSema(&module->sema);
    info->version = module->version;
    std::strncpy(info->name, module->name, sizeof info->name);
    info->state = module->state;
    TorvPutSema(&module->sema);
    return VYRE_OK;
}

static u32 MpIocmdSetManagedArray(MpManagedArrayEntry* entry) {
    char vendor[8];
    char product[16];
    std::memcpy(vendor, entry->vendor, sizeof vendor - 1);
    vendor[sizeof vendor - 1] = 0;
    std::memcpy(product, entry->product, sizeof product - 1);
    product[sizeof product - 1] = 0;
    if (entry->value == 1) {
        MpAddManagedArray(vendor, product, 1);
    } else if (MpManagedArray* found = MpFindManagedArray(vendor, product)) {
        for (MpManagedArray** link = &MpLams.managed; *link != nullptr; link = &(*link)->next) {
            if (*link == found) {
                *link = found->next;
                TorvPlatformFree(found);
                break;
            }
        }
    }
    return VYRE_OK;
}

static u32 MpIocmdGetManagedArray(MpManagedArrayEntry* entry) {
    entry->vendor[0] = 0;
    entry->product[0] = 0;
    MpManagedArray* found = MpLams.managed;
    for (u32 i = 0; found != nullptr && i < entry->value; i++) {
        found = found->next;
    }
    if (found == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    std::memcpy(entry->vendor, found->vendor, sizeof entry->vendor);
    std::memcpy(entry->product, found->product, sizeof entry->product);
    return VYRE_OK;
}

static u32 MpIocmdGetLamExtMode(MpLamStateRecord* record) {
    char name[MP_LAM_NAME_SIZE];
    MpLamNameOf(record->name, name);
    MpLamDescriptor* module = MpFindLam(name);
    if (module == nullptr) {
        record->value = MpLams.defaultNoDeadPathTests;
        return VYRE_BAD_ARGUMENT;
    }
    record->value = module->noDeadPathTests;
    return VYRE_OK;
}

// The record size of each command.
static u32 MpLamIocmdSize(u32 cmd) {
    switch (cmd) {
    case MP_IOCMD_SET_LAM_STATE:
    case MP_IOCMD_GET_LAM_EXT_MODE:
        return sizeof(MpLamStateRecord);
    case MP_IOCMD_GET_LAM_INFO:
        return sizeof(MpLamInfo);
    case MP_IOCMD_SET_MANAGED_ARRAY:
    case MP_IOCMD_GET_MANAGED_ARRAY:
        return sizeof(MpManagedArrayEntry);
    default:
        return 0;
    }
}

u32 MpLamIocmd(u32 cmd, void* data, u32 length) {
    u32 size = MpLamIocmdSize(cmd);
    if (size == 0) {
        return VYRE_CMD_NOT_RECOGNIZED;
    }
    if (length != size || data == nullptr) {
        return VYRE_BAD_SIZE;
    }
    TorvGetSema(&MpLams.sema);
    u32 status = VYRE_OK;
    switch (cmd) {
    case MP_IOCMD_SET_LAM_STATE:
        status = MpIocmdSetLamState(static_cast<MpLamStateRecord*>(data));
        break;
    case MP_IOCMD_GET_LAM_INFO:
        status = MpIocmdGetLamInfo(static_cast<MpLamInfo*>(data));
        break;
    case MP_IOCMD_SET_MANAGED_ARRAY:
        status = MpIocmdSetManagedArray(static_cast<MpManagedArrayEntry*>(data));
        break;
    case MP_IOCMD_GET_MANAGED_ARRAY:
        status = MpIocmdGetManagedArray(static_cast<MpManagedArrayEntry*>(data));
        break;
    default:
        status = MpIocmdGetLamExtMode(static_cast<MpLamStateRecord*>(data));
        break;
    }
    TorvPutSema(&MpLams.sema);
    return status;
}

}  // namespace MP_NS
