// The module list: start-up and enabling, the claim of a device, the page reads, and commands
// 60-64.
#include "mp_lam.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "torv_event.h"

namespace MP_NS {

#define MP_LAM_TAG_DESCRIPTOR MP_PROFILE_MEM_TAG('L', 'd')
#define MP_LAM_TAG_PAGE MP_PROFILE_MEM_TAG('L', 'p')
#define MP_LAM_TAG_MANAGED MP_PROFILE_MEM_TAG('L', 'm')

// ---- Start and stop ------------------------------------------------------------------------
// Found or made at the head of the list: the list reads in the reverse of the order made.
static MpLamDescriptor* MpLamFindOrMake(const char* name) {
    // The caller holds the list semaphore. NULL comes back only when a new descriptor cannot be
    // allocated.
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
        // These three are copied, not referenced: the extension-wide values in MpLams must be set
        // before MpInitLams runs, and a later change there does not reach an existing descriptor.
        module->noDeadPathTests = MpLams.defaultNoDeadPathTests;
        module->proactiveDeathOff = MpLams.disableProactiveDeath;
        module->deadRetestInterval = MpLams.deadRetestInterval;
        // Comes after the name and the defaults: the descriptor is the only argument, and whatever
        // the fill writes replaces a default.
        MpLamFillBuiltIn(module);
        module->next = MpLams.head;
        MpLams.head = module;
    }
    // The zeroed allocation makes this 1 for a new descriptor; finding it again makes it 2.
    module->refs++;
    return module;
}

void MpInitLams(u32 thirdPartyArrays, const WCHAR* managedLams) {
    TorvInitializeSema(&MpLams.sema, MP_PROFILE_NAME "LamSema", 1);
    MpLams.created = 1;
    TorvGetSema(&MpLams.sema);
    // Each name goes in at the head, so claims are tried from omnivar down to generic. A module
    // that could not be allocated is simply absent, which MpWinEnableLams allows for.
    for (const char* name : {"generic", "hpxp", "hitachi", "ess", "omnivar"}) {
        MpLamFindOrMake(name);
    }
    // Still under the list semaphore, which MpAddManagedArray expects its caller to hold.
    MpWinEnableLams(thirdPartyArrays, managedLams);
    TorvPutSema(&MpLams.sema);
}

static void MpLamEnable(MpLamDescriptor* module, int listed) {
    // Set for an unlisted module too, so enabledAtStart can be 1 while the state is disabled.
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
        // These three need both the switch and a list entry: with thirdPartyArrays 0 they are
        // disabled even when managedLams names them. The generic and omnivar modules below depend
        // on the list alone.
        if (thirdPartyArrays != 0) {
            MpLamEnable(module, MpLamListed(managedLams, name));
        } else {
            module->state = MP_LAM_DISABLED;
        }
    }
    if (MpLamDescriptor* generic = MpFindLam("generic")) {
        MpLamEnable(generic, MpLamListed(managedLams, "generic"));
        // Added whether or not generic is listed, so the pair is already there if the module's
        // state is changed later.
        MpAddManagedArray("QEL", "BRANTOR_ISCSI", 1);
    }
    if (MpLamDescriptor* omnivar = MpFindLam("omnivar")) {
        // The list knows this module as "vqe", not by its descriptor name.
        int listed = MpLamListed(managedLams, "vqe");
        MpLamEnable(omnivar, listed);
        if (listed) {
            TorvLogMessage(VYRE_LOG_TRACE, MP_PROFILE_NAME "WinEnableLams() -- VQE Lams was enabled\n");
        }
    }
}

// ---- The managed arrays of generic ------------------------------------------------------------
static MpManagedArray* MpFindManagedArray(const char* vendor, const char* product) {
    // Compares whole names, with case. The arguments must already be cut to the field sizes, or a
    // longer name would never equal its stored form.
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
    // Cut before the search: an eight-character vendor is stored as seven, and searching with the
    // full name would miss that entry and add it again.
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
        // INQUIRY pads the vendor (bytes 8-15) and product (bytes 16-31) with blanks and no NUL,
        // so only the stored name's length is compared. "QEL" therefore matches "QEL" followed by
        // blanks, but also any longer vendor that begins with it, and an empty stored name matches
        // everything.
        if (std::strncmp(reinterpret_cast<const char*>(inquiry) + 8, entry->vendor, std::strlen(entry->vendor)) == 0 &&
            std::strncmp(reinterpret_cast<const char*>(inquiry) + 16, entry->product, std::strlen(entry->product)) ==
                0) {
            return entry->claimValue;
        }
    }
    return 0;
}

// ---- Lookups and claims ----------------------------------------------------------------------------
MpLamDescriptor* MpLamClaiming(const u8* identity) {
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        TorvGetSema(&module->sema);
        // State and Claim are evaluated under the module's semaphore so that a state change cannot
        // fall between them. Only the disabled state is skipped; an unusable module can still
        // claim.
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
    // Whatever the INQUIRY left beyond byte 127 is cleared, so the page area starts at zero for
    // ReadIdPages.
    std::memset(identity + MP_LAM_INQUIRY_SIZE, 0, MP_LAM_IDENTITY_SIZE - MP_LAM_INQUIRY_SIZE);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        TorvGetSema(&module->sema);
        if (module->state != MP_LAM_DISABLED && module->ops.Claim != nullptr && module->ops.Claim(identity)) {
            *claiming = module;
            // The first claim is final: if its page read fails, no later module is tried, and the
            // caller gets 1 with claiming already set. The semaphore stays held across the read,
            // so the module cannot be disabled between claim and read.
            int failed = module->ops.ReadIdPages != nullptr ? module->ops.ReadIdPages(device, flag, identity) : 1;
            TorvPutSema(&module->sema);
            return failed;
        }
        TorvPutSema(&module->sema);
    }
    // Here claiming has not been written, so the result must be tested before it is used.
    return 1;
}

int MpGetArrayPortId(const u8* identity, MpLamPortId* out) {
    std::memset(out->bytes, 0, 4);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        // The state is not consulted, so a disabled module can still supply the port id. A
        // claiming module without GetPortId does not end the search.
        if (module->ops.Claim != nullptr && module->ops.Claim(identity) && module->ops.GetPortId != nullptr) {
            return module->ops.GetPortId(identity, out);
        }
    }
    return 1;
}

// ---- Page reads -------------------------------------------------------------------------------------
#define MP_LAM_EVPD_SIZE 255u

// Entries that were not read must have NULL data. Pointers and lengths are reset, so a second call
// does nothing.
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
    // A six-byte INQUIRY with the EVPD bit set, the page code in byte 2 and the allocation length
    // in byte 4, where 255 is the most one byte can hold.
    const u8 cdb[6] = {0x12, 0x01, static_cast<u8>(page->page), 0x00, MP_LAM_EVPD_SIZE, 0x00};
    std::memcpy(request.Cdb, cdb, sizeof cdb);
    request.Data = reply;
    request.DataLength = MP_LAM_EVPD_SIZE;
    std::memset(status, 0, sizeof *status);
    Tirp* command = TorvCreateSCSITirp(device, &request);
    if (command == nullptr) {
        // Nothing reached the device, so the zeroed status gets a code that tells this from a
        // completed command.
        status->CmdStatus = TORV_CMD_NOT_SENT;
        return 1;
    }
    TorvDispatch(device, command);
    // Status and outcome are taken from the command before it is destroyed.
    TorvGetSCSIStatus(command, status);
    int succeeded = TorvTirpSucceeded(command);
    TorvDestroySCSITirp(command);
    if (!succeeded) {
        return 1;
    }
    // Byte 3 counts what follows the four-byte header. With 60 there, 64 transferred bytes give 64
    // and 40 give 40; a count of 255 would make 259 and is cut to 255.
    u32 length = ULK_MIN(static_cast<u32>(reply[3]) + 4, ULK_MIN(status->BytesTransferred, MP_LAM_EVPD_SIZE));
    // The extra zeroed byte keeps a NUL after the page, outside the reported length.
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
    // All entries are cleared before the first read, because a failure at any page frees the whole
    // array, including entries not yet reached.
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

// ---- Commands 62 and 63; the others are the list's --------------------------------------------------
static u32 MpIocmdSetManagedArray(MpManagedArrayEntry* entry) {
    char vendor[8];
    char product[16];
    // The buffer's names need not end in a NUL, so at most 7 and 15 characters are taken.
    // MpAddManagedArray cuts to the same lengths, so a removal finds what an earlier addition
    // stored.
    std::memcpy(vendor, entry->vendor, sizeof vendor - 1);
    vendor[sizeof vendor - 1] = 0;
    std::memcpy(product, entry->product, sizeof product - 1);
    product[sizeof product - 1] = 0;
    if (entry->value == 1) {
        MpAddManagedArray(vendor, product, 1);
    } else if (MpManagedArray* found = MpFindManagedArray(vendor, product)) {
        // Walks the links again to find the one that points at the entry, which is unlinked before
        // it is freed.
        for (MpManagedArray** link = &MpLams.managed; *link != nullptr; link = &(*link)->next) {
            if (*link == found) {
                *link = found->next;
                TorvPlatformFree(found);
                break;
            }
        }
    }
    // Adding a listed pair or removing an unlisted one also ends here.
    return VYRE_OK;
}

static u32 MpIocmdGetManagedArray(MpManagedArrayEntry* entry) {
    entry->vendor[0] = 0;
    entry->product[0] = 0;
    MpManagedArray* found = MpLams.managed;
    // Index 0 is the latest addition. With three entries, 2 returns the oldest and 3 runs off the
    // end, giving empty names and VYRE_NO_SUCH_PATH. An addition shifts every index by one.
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

u32 MpLamIocmd(u32 cmd, void* data, u32 length) {
    if (cmd != MP_IOCMD_SET_MANAGED_ARRAY && cmd != MP_IOCMD_GET_MANAGED_ARRAY) {
        return MpLamListIocmd(cmd, data, length);
    }
    if (length != sizeof(MpManagedArrayEntry) || data == nullptr) {
        return VYRE_BAD_SIZE;
    }
    // Held over the whole handler, since both walk the managed list and one changes it. The list
    // commands above are passed on without it.
    TorvGetSema(&MpLams.sema);
    u32 status = cmd == MP_IOCMD_SET_MANAGED_ARRAY ? MpIocmdSetManagedArray(static_cast<MpManagedArrayEntry*>(data))
                                                   : MpIocmdGetManagedArray(static_cast<MpManagedArrayEntry*>(data));
    TorvPutSema(&MpLams.sema);
    return status;
}

}  // namespace MP_NS
