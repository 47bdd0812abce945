// MODE SENSE and MODE SELECT (6 and 10) over the pages a personality supplies. The current
// values live per LUN; saved pages are not offered.
#include <cstring>
#include <vector>

#include "sim_internal.h"

namespace {

// Keeps each LUN's own copy of its personality's mode pages and serves reads and changes of them.
// SimModeInit fills the copies, and the sense and select code looks them up with at(), so it has
// to run first. A sense builds header, optional block descriptor and pages in one vector and fills
// in the lengths last. A select checks the whole list against the current bytes and the changeable
// masks before it copies anything.
const u8 kCachingDefault[20] = {0x08, 0x12, 0x04};  // WCE: write cache on
// A set bit may be changed by MODE SELECT. Bytes 0 and 1 stay zero because AppendPage writes them
// itself and ParseSelectList compares from byte 2.
const u8 kCachingChangeable[20] = {0x00, 0x00, 0x05};  // WCE and RCD
const u8 kControlDefault[12] = {0x0A, 0x0A};
// All zero, so a select of this page passes only when it repeats the current values.
const u8 kControlChangeable[12] = {};

const SimModePage* FindPage(const SimPersonality* personality, u8 page) {
    for (u32 i = 0; i < personality->ModePageCount; i++)
        if (personality->ModePages[i]->Page == page) return personality->ModePages[i];
    return nullptr;
}

// Page control: 0 current, 1 changeable, 2 default.
void AppendPage(const SimLun* lun, const SimModePage* page, u8 control, std::vector<u8>* out) {
    const u8* bytes = control == 1 ? page->Changeable
                    : control == 2 ? page->Default
                                   : lun->ModePages.at(page->Page).data();
    // Taken before the insert; an index, unlike a pointer, survives a reallocation of the vector.
    size_t at = out->size();
    out->insert(out->end(), bytes, bytes + page->Length);
    (*out)[at] = page->Page;  // the page code even in the changeable mask
    (*out)[at + 1] = (u8)(page->Length - 2);
}

void AppendBlockDescriptor(const SimLun* lun, std::vector<u8>* out) {
    u8 d[8] = {};
    // The count field has 32 bits, so a larger capacity is pinned: 0x100000000 blocks read as
    // 0xFFFFFFFF, where a plain cast would give 0.
    ScsiPut32(d, lun->Capacity > 0xFFFFFFFFull ? 0xFFFFFFFFu : (u32)lun->Capacity);
    d[5] = (u8)(SIM_BLOCK_SIZE >> 16);
    d[6] = (u8)(SIM_BLOCK_SIZE >> 8);
    d[7] = (u8)SIM_BLOCK_SIZE;
    out->insert(out->end(), d, d + 8);
}

// Bytes points into the parameter list and is no copy, so an entry lasts only as long as the list.
struct SelectedPage {
    const SimModePage* Page;
    const u8* Bytes;
};

// 1 and the pages of a valid list; 0 with the answer set. Nothing is applied until the whole
// list is known good.
int ParseSelectList(SimCmd* cmd, const u8* list, u32 length, u32 headerLength, std::vector<SelectedPage>* pages) {
    auto invalid = [cmd] {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_LIST, 0);
        return 0;
    };
    // Has to come before the descriptor length is read, which lies inside the header.
    if (length < headerLength) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_PARAMETER_LIST_LENGTH, 0);
        return 0;
    }
    u32 descriptors = headerLength == 4 ? list[3] : ScsiGet16(list + 6);
    if ((descriptors != 0 && descriptors != 8) || headerLength + descriptors > length) return invalid();
    if (descriptors == 8 && ScsiGet24(list + headerLength + 5) != SIM_BLOCK_SIZE) return invalid();
    const SimPersonality* personality = cmd->Lun->Personality;
    for (u32 at = headerLength + descriptors; at < length;) {
        if (length - at < 2) return invalid();
        const u8* p = list + at;
        const SimModePage* page = FindPage(personality, p[0] & 0x3F);
        // The length byte leaves out the two header bytes: 0x12 + 2 = 20 for the caching page. The
        // null test stands before the uses of page->Length.
        if ((p[0] & 0x40) || page == nullptr || p[1] + 2u != page->Length || at + page->Length > length)
            return invalid();
        const u8* current = cmd->Lun->ModePages.at(page->Page).data();
        // XOR finds the bits that differ, and the inverted mask keeps those that may not. With
        // caching byte 2 at 0x04, sending 0x05 differs in 0x01 and passes; sending 0x06 differs in
        // 0x02 and is refused.
        for (u32 i = 2; i < page->Length; i++)
            if ((p[i] ^ current[i]) & ~page->Changeable[i]) return invalid();
        pages->push_back({page, p});
        // Never less than 2, since the length test above matched p[1] + 2, so the loop always
        // advances.
        at += page->Length;
    }
    return 1;
}

}  // namespace

const SimModePage SimCachingPage = {0x08, sizeof kCachingDefault, kCachingDefault, kCachingChangeable};
const SimModePage SimControlPage = {0x0A, sizeof kControlDefault, kControlDefault, kControlChangeable};

// Reads lun->Personality unchecked, so BuildArray sets that first. Calling it again puts the
// defaults back.
void SimModeInit(SimLun* lun) {
    const SimPersonality* personality = lun->Personality;
    for (u32 i = 0; i < personality->ModePageCount; i++) {
        const SimModePage* page = personality->ModePages[i];
        lun->ModePages[page->Page].assign(page->Default, page->Default + page->Length);
    }
}

void SimModeSense(SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    bool ten = cdb[0] == SCSI_MODE_SENSE10;
    u8 control = cdb[2] >> 6, code = cdb[2] & 0x3F, subpage = cdb[3];
    u32 allocation = ten ? ScsiGet16(cdb + 7) : cdb[4];
    if (control == 3) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_SAVING_NOT_SUPPORTED, 0);
        return;
    }
    // There are no subpages, so asking for all pages with all subpages gives the same answer as
    // subpage 0.
    if (subpage != 0 && !(code == 0x3F && subpage == 0xFF)) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    const SimPersonality* personality = cmd->Lun->Personality;
    std::vector<u8> out(ten ? 8 : 4, 0);
    bool descriptor = !(cdb[1] & 0x08);  // DBD clear
    if (descriptor) AppendBlockDescriptor(cmd->Lun, &out);
    if (code == 0x3F) {
        for (u32 i = 0; i < personality->ModePageCount; i++)
            AppendPage(cmd->Lun, personality->ModePages[i], control, &out);
    } else {
        const SimModePage* page = FindPage(personality, code);
        if (page == nullptr) {
            SimInvalidFieldInCdb(cmd);
            return;
        }
        AppendPage(cmd->Lun, page, control, &out);
    }
    if (ten) {
        // The length leaves out its own field and is not cut to the allocation length. Caching
        // page with descriptor: 8 + 8 + 20 = 36 bytes, stored as 34; the 6-byte form has 32 and
        // stores 31.
        ScsiPut16(out.data(), (u32)out.size() - 2);
        ScsiPut16(out.data() + 6, descriptor ? 8 : 0);
    } else {
        out[0] = (u8)(out.size() - 1);
        out[3] = descriptor ? 8 : 0;
    }
    SimReturnData(cmd, out.data(), (u32)out.size(), allocation);
}

void SimModeSelect(SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    bool ten = cdb[0] == SCSI_MODE_SELECT10;
    u32 length = ten ? ScsiGet16(cdb + 7) : cdb[4];
    // Pages in the standard format only (PF), and nothing to save them to (SP).
    if (!(cdb[1] & 0x10) || (cdb[1] & 0x01)) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    // An empty list is a success that changes nothing and raises no unit attention.
    if (length == 0) {
        SimGood(cmd, 0);
        return;
    }
    const u8* list = SimDataOut(cmd, length);
    if (list == nullptr) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_PARAMETER_LIST_LENGTH, 0);
        return;
    }
    std::vector<SelectedPage> pages;
    if (!ParseSelectList(cmd, list, length, ten ? 8 : 4, &pages)) return;
    bool changed = false;
    for (const SelectedPage& p : pages) {
        std::vector<u8>& current = cmd->Lun->ModePages.at(p.Page->Page);
        // Compared before the copy overwrites the old bytes. A select that repeats the current
        // values therefore raises nothing, and several changed pages raise one attention.
        if (std::memcmp(current.data() + 2, p.Bytes + 2, p.Page->Length - 2u) != 0) changed = true;
        std::memcpy(current.data() + 2, p.Bytes + 2, p.Page->Length - 2u);
    }
    // The other nexuses learn that the parameters they may rely on changed.
    if (changed)
        SimUaRaiseAll(cmd->Lun, cmd->Nexus, SCSI_ASC_PARAMETERS_CHANGED, SCSI_ASCQ_MODE_CHANGED);
    SimGood(cmd, length);
}

// Finds the first page of a select list without judging it: page code and length remain for the
// caller to check within *available. On nullptr *available is left untouched. In a 6-byte command
// with 32 bytes and an 8-byte descriptor, the page starts at 4 + 8 = 12 and 20 bytes are
// available.
const u8* SimModeSelectPage(const SimCmd* cmd, u32* available) {
    const u8* cdb = cmd->Cdb;
    bool ten = cdb[0] == SCSI_MODE_SELECT10;
    if ((cdb[0] != SCSI_MODE_SELECT6 && !ten) || cmd->CdbLength < (ten ? 10u : 6u)) return nullptr;
    u32 length = ten ? ScsiGet16(cdb + 7) : cdb[4];
    u32 header = ten ? 8 : 4;
    const u8* list = length >= header ? SimDataOut(cmd, length) : nullptr;
    if (list == nullptr) return nullptr;
    u32 at = header + (ten ? ScsiGet16(list + 6) : list[3]);
    if (at >= length) return nullptr;
    *available = length - at;
    return list + at;
}
