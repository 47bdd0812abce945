// The midrange array family: standard INQUIRY with the model-name fields, VPD pages 0x80, 0x83
// and the owner page 0xC0, host I/O only through the owning SP, the assignment page 0x22 of
// MODE SELECT(6), the SP status page 0x25 and the array-kind page 0x26 of MODE SENSE(6), the
// vendor configuration page (opcode 0xEF) of tag-length-value records, the vendor form of
// PERSISTENT RESERVE OUT, and a host's unregistration from every nexus at once (bit 0x20).
#include "sim_meridane.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "sim_internal.h"
#include "sim_owner_only.h"
#include "sim_vendor_pr.h"

// Two arrays of the family, one of each vendor id, as the default network has them.
static const char* const kDefaultArraysText = R"({
  "hostBuses": [],
  "arrays": [
    {
      "name": "mer0", "family": "meridane", "serial": "MRD00042100317", "revision": "0219",
      "vendor": "NYX", "modelName": "KW4-700",
      "ports": [
        {"name": "SPA-0", "targetId": "0x5006A1B000000010", "port": 0, "group": 0},
        {"name": "SPA-1", "targetId": "0x5006A1B000000011", "port": 1, "group": 0},
        {"name": "SPB-0", "targetId": "0x5006A1B000000018", "port": 0, "group": 1},
        {"name": "SPB-1", "targetId": "0x5006A1B000000019", "port": 1, "group": 1}
      ],
      "luns": [
        {"lun": 0, "kind": "volume", "blocks": 2097152, "defaultOwner": 0},
        {"lun": 1, "kind": "volume", "blocks": 2097152, "defaultOwner": 1}
      ]
    },
    {
      "name": "mer1", "family": "meridane", "serial": "MRD00042100544", "revision": "0219",
      "vendor": "RQT TM83", "modelName": "MR-200",
      "ports": [
        {"name": "SPA-0", "targetId": "0x5006A1B000000110", "port": 0, "group": 0},
        {"name": "SPA-1", "targetId": "0x5006A1B000000111", "port": 1, "group": 0},
        {"name": "SPB-0", "targetId": "0x5006A1B000000118", "port": 0, "group": 1},
        {"name": "SPB-1", "targetId": "0x5006A1B000000119", "port": 1, "group": 1}
      ],
      "luns": [
        {"lun": 0, "kind": "volume", "blocks": 2097152, "defaultOwner": 0},
        {"lun": 1, "kind": "volume", "blocks": 2097152, "defaultOwner": 1}
      ]
    }
  ]
})";

// The first `count` arrays of the text, every port of them seen by host buses 0 and 1.
static void JoinArrays(SimNetworkDesc* desc, size_t count) {
    SimNetworkDesc arrays;
    std::string error;
    SimParseNetwork(kDefaultArraysText, &arrays, &error);  // a test pins the default network
    arrays.Arrays.resize(count);
    for (SimBusDesc& bus : desc->Buses) {
        if (bus.Bus > 1) continue;
        for (const SimArrayDesc& array : arrays.Arrays)
            for (const SimPortDesc& port : array.Ports) bus.Sees.push_back({array.Name, port.Name});
    }
    for (SimArrayDesc& array : arrays.Arrays) desc->Arrays.push_back(std::move(array));
}

void SimMeridaneJoinDefault(SimNetworkDesc* desc) { JoinArrays(desc, 2); }

void SimMeridaneNetwork(SimNetworkDesc* desc) {
    *desc = SimNetworkDesc{};
    for (u32 bus = 0; bus < 2; bus++) desc->Buses.push_back({bus, "hba" + std::to_string(bus), {}});
    JoinArrays(desc, 1);
}

namespace {


constexpr u8 kOwnerPage = 0xC0;
constexpr u8 kAssignPage = 0x22;
constexpr u8 kSpStatusPage = 0x25;
constexpr u8 kArrayKindPage = 0x26;
constexpr u8 kConfigOpcode = 0xEF;
constexpr u32 kSpCount = 2;

// LUN states of the owner page.
constexpr u8 kLunNotBound = 0;
constexpr u8 kLunBoundNotAssigned = 1;
constexpr u8 kLunBoundAssigned = 2;

// A made-up company id for the LUN world-wide names.
constexpr u64 kCompanyId = 0xA1B2C3;
// LOGICAL UNIT NOT SUPPORTED: what an unbound LUN answers to I/O.
constexpr u8 kAscLunNotSupported = 0x25;

struct MerLunState {
    SimVendorPrState Pr;
};

SimVendorPrState* MerPrOf(const SimLun* lun) { return &static_cast<MerLunState*>(lun->PersonalityState)->Pr; }

SimMeridaneState StateOf(SimArray* array) {
    SimArrayGuard hold(array);
    SimMeridaneState state;
    std::memcpy(&state, array->FamilyState.data(), sizeof state);
    return state;
}

u32 OwnerOf(SimArray* array, u32 lun) {
    SimArrayGuard hold(array);
    return array->Owner[lun];
}

u64 Fnv(const std::string& text) {
    u64 h = 0xcbf29ce484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    return h;
}

// The LUN's world-wide name: NAA 6, the company id, then the array serial's hash and the LUN.
void LunWwn(const SimLun* lun, u8 out[16]) {
    u64 h = Fnv(lun->Array->Serial);
    ScsiPut64(out, 6ull << 60 | kCompanyId << 36 | (h >> 28));
    ScsiPut64(out + 8, h << 32 | (lun->LunId & 0xFFFFFFFFu));
}

u32 MerStandardInquiry(const SimCmd* cmd, u8* out) {
    const SimLun* lun = cmd->Lun;
    const SimArray* array = lun->Array;
    out[0] = 0x00;
    out[2] = 0x04;
    out[3] = 0x02;
    out[4] = SIM_INQUIRY_MAX - 5;
    out[7] = 0x02;
    SimPutPadded(out + 8, array->Vendor, 8);
    SimPutPadded(out + 16, lun->Kind == "access" ? "VOKA" : "VRAID", 16);
    SimPutPadded(out + 32, array->Revision, 4);
    // The model name: its length in byte 99, its offset from byte 160 in byte 159.
    out[99] = (u8)array->ModelName.size();
    out[159] = 0;
    std::memcpy(out + 160, array->ModelName.data(), array->ModelName.size());
    return SIM_INQUIRY_MAX;
}

u32 MerUnitSerialPage(const SimCmd* cmd, u8* out) {
    const std::string& serial = cmd->Lun->Array->Serial;
    out[1] = 0x80;
    out[3] = (u8)serial.size();
    std::memcpy(out + 4, serial.data(), serial.size());
    return 4 + (u32)serial.size();
}

// Device identification: the LUN's world-wide name, then the LUN number (binary, 16 bytes).
u32 MerIdentificationPage(const SimCmd* cmd, u8* out) {
    out[1] = 0x83;
    out[4] = SCSI_CODE_SET_BINARY;
    out[5] = SCSI_DESIGNATOR_NAA;
    out[7] = 16;
    LunWwn(cmd->Lun, out + 8);
    out[24] = SCSI_CODE_SET_BINARY;
    out[25] = 0x00;  // vendor specific
    out[27] = 16;
    ScsiPut16(out + 28, (u32)(cmd->Lun->LunId & 0xFFFF));
    out[3] = 44 - 4;
    return 44;
}

u32 MerOwnerPage(const SimCmd* cmd, u8* out) {
    SimArray* array = cmd->Lun->Array;
    SimMeridaneState state = StateOf(array);
    u32 sp = cmd->Port->Group;
    u32 owner, defaultOwner;
    {
        SimArrayGuard hold(array);
        owner = array->Owner[cmd->Lun->Index];
        defaultOwner = array->DefaultOwner[cmd->Lun->Index];
    }
    out[1] = kOwnerPage;
    out[4] = owner == sp ? kLunBoundAssigned : kLunBoundNotAssigned;
    if ((state.UnboundMask >> cmd->Lun->Index) & 1) out[4] = kLunNotBound;
    out[5] = (u8)defaultOwner;
    out[7] = cmd->Port->PortByte;
    out[8] = (u8)sp;
    LunWwn(cmd->Lun, out + 10);
    out[28] = 0x04;  // the page is valid
    out[48] = (state.UpgradeMask >> sp) & 1;
    if (state.ShortOwnerPage) {
        out[3] = 45;
        return 49;
    }
    const std::string& serial = array->Serial;
    out[49] = (u8)serial.size();
    std::memcpy(out + 50, serial.data(), serial.size());
    out[3] = (u8)(46 + serial.size());
    return 50 + (u32)serial.size();
}

// Host I/O is served only through the SP that owns the LUN; the other SP answers not ready,
// manual intervention required, and an unbound LUN answers that it is not supported.
int OwnedHere(SimCmd* cmd) {
    if ((StateOf(cmd->Lun->Array).UnboundMask >> cmd->Lun->Index) & 1) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, kAscLunNotSupported, 0);
        return 0;
    }
    if (OwnerOf(cmd->Lun->Array, cmd->Lun->Index) == cmd->Port->Group) return 1;
    SimCheckCondition(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, SCSI_ASCQ_MANUAL_INTERVENTION);
    return 0;
}

int IsAssign(const SimCmd* cmd) {
    u32 available;
    const u8* page = SimModeSelectPage(cmd, &available);
    return page != nullptr && (page[0] & 0x3F) == kAssignPage;
}

// Page 0x22: byte 2 is 1 to assign the LUN whose low byte is byte 3 to this SP, 2 to assign
// every LUN of the array to it.
void MerAssign(SimCmd* cmd) {
    u32 available;
    const u8* page = SimModeSelectPage(cmd, &available);
    if (available < 4 || (page[2] != 1 && page[2] != 2))
        return SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_LIST, 0);
    SimArray* array = cmd->Lun->Array;
    u32 sp = cmd->Port->Group;
    if (page[2] == 2) {
        SimArrayGuard hold(array);
        array->Owner.assign(array->Owner.size(), sp);
        return SimGood(cmd, cmd->DataLength);
    }
    // The byte names LUNs modulo 256; the first LUN of the array with that low byte moves.
    for (const auto& lun : array->Luns) {
        if ((lun->LunId & 0xFF) != page[3]) continue;
        SimArrayGuard hold(array);
        array->Owner[lun->Index] = sp;
        return SimGood(cmd, cmd->DataLength);
    }
    SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_LIST, 0);
}

u8 SensePage(const SimCmd* cmd) { return cmd->CdbLength >= 3 ? (u8)(cmd->Cdb[2] & 0x3F) : 0; }
int IsVendorSense(const SimCmd* cmd) { return SensePage(cmd) == kSpStatusPage || SensePage(cmd) == kArrayKindPage; }

// The SP status page reports on the peer of the SP it is asked through: the word at bytes
// 20-23 of the reply is 0 while the peer hangs. The array-kind page carries the generation
// mark 00 00 11 30 at bytes 16-19 of the reply on generation-3 arrays.
void MerVendorSense(SimCmd* cmd) {
    SimArray* array = cmd->Lun->Array;
    u8 out[40] = {};
    u32 length;
    if (SensePage(cmd) == kSpStatusPage) {
        length = 36;
        out[4] = kSpStatusPage;
        out[5] = (u8)(length - 6);
        u32 peer = (cmd->Port->Group + 1) % kSpCount;
        int hung;
        {
            SimArrayGuard hold(array);
            hung = peer < array->GroupCount && array->GroupHung[peer];
        }
        ScsiPut32(out + 20, hung ? 0 : 1);
    } else {
        length = 34;
        out[4] = kArrayKindPage;
        out[5] = (u8)(length - 6);
        if (StateOf(array).Generation == 3) ScsiPut32(out + 16, 0x1130);
    }
    out[0] = (u8)(length - 1);
    SimReturnData(cmd, out, length, cmd->Cdb[4]);
}

// One tag-length-value record: a one-byte tag and a two-byte length.
void PutRecord(std::vector<u8>* page, u8 tag, const void* value, u32 length) {
    page->push_back(0x04);
    page->push_back(tag);
    page->push_back((u8)(length >> 8));
    page->push_back((u8)length);
    const u8* bytes = static_cast<const u8*>(value);
    page->insert(page->end(), bytes, bytes + length);
}

// The configuration page. Selectors (4, 0) describe the array: on generation 2 its class
// (tag 5, 80 00 00 14) and model (tag 9, 00 00 00 0C). Selector 1 = 2 names the array (tag 45)
// and each volume: its world-wide name (tag 15) followed by its name (tag 11). Other selectors
// carry no records. An older array refuses the command.
void MerConfigPage(SimCmd* cmd) {
    SimArray* array = cmd->Lun->Array;
    SimMeridaneState state = StateOf(array);
    if (state.Generation == 0) return SimInvalidFieldInCdb(cmd);
    const u8* cdb = cmd->Cdb;
    std::vector<u8> page = {0x00, 0x24, 0x06, cdb[2], cdb[3], 0x00, 0x00, 0x00, 0x00};
    if (cdb[2] == 4 && cdb[3] == 0) {
        const u8 cls[4] = {0x80, 0x00, 0x00, (u8)(state.Generation == 2 ? 0x14 : 0x15)};
        const u8 model[4] = {0x00, 0x00, 0x00, (u8)(state.Generation == 2 ? 0x0C : 0x10)};
        PutRecord(&page, 5, cls, 4);
        PutRecord(&page, 9, model, 4);
    } else if (cdb[2] == 2) {
        PutRecord(&page, 45, state.ArrayName, (u32)strnlen(state.ArrayName, sizeof state.ArrayName));
        for (const auto& lun : array->Luns) {
            if (lun->Kind != "volume") continue;
            u8 wwn[16];
            LunWwn(lun.get(), wwn);
            char name[24];
            int n = std::snprintf(name, sizeof name, "LUN %llu", (unsigned long long)lun->LunId);
            PutRecord(&page, 15, wwn, sizeof wwn);
            PutRecord(&page, 11, name, (u32)n);
        }
    }
    page.push_back(0x01);  // end of records
    u32 allocation = ScsiGet24(cdb + 6);
    u32 full = (u32)page.size();
    if (full > allocation) page[5] = 0x01;  // more data than the allocation length
    page[6] = (u8)(full >> 16);
    page[7] = (u8)(full >> 8);
    page[8] = (u8)full;
    SimReturnData(cmd, page.data(), full, allocation);
}

// A standard REGISTER with bit 0x20 of byte 1 and a zero new key: the host takes its key away from
// every nexus that registered it, in one command.
int IsUnregisterEvery(const SimCmd* cmd) {
    return cmd->CdbLength >= 10 && (cmd->Cdb[1] & 0x20) != 0 && (cmd->Cdb[1] & 0x1F) == SCSI_PR_REGISTER &&
           !SimIsVendorPrForm(cmd);
}

void MerUnregisterEvery(SimCmd* cmd) {
    SimPrOutList list;
    if (!SimPrOutParse(cmd, &list)) return;
    const SimRegistration* own = SimPrFind(cmd->Lun, cmd->Nexus);
    if (list.ServiceActionKey != 0 || own == nullptr || own->Key != list.Key) {
        // Anything else is the plain registration it would be without the bit.
        return SimPrOutRegister(cmd);
    }
    std::vector<SimNexusId> holders;
    for (const SimRegistration& r : cmd->Lun->Pr.Registrations)
        if (r.Key == list.Key) holders.push_back(r.Nexus);
    // Each holder's registration goes as its own unregistration would.
    const SimNexusId self = cmd->Nexus;
    for (SimNexusId nexus : holders) {
        cmd->Nexus = nexus;
        SimPrOutRegister(cmd);
    }
    cmd->Nexus = self;
}

void* MerCreateLunState() { return new MerLunState; }
void MerDestroyLunState(void* state) { delete static_cast<MerLunState*>(state); }
void MerResetLun(SimLun* lun) { *static_cast<MerLunState*>(lun->PersonalityState) = MerLunState{}; }

bool Printable(const std::string& text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

int MerCheckArray(const SimArrayDesc& array, const std::string& where, std::string* error) {
    auto fail = [error](const std::string& text) {
        *error = text;
        return -1;
    };
    if (array.Serial.empty() || array.Serial.size() > 16 || !Printable(array.Serial))
        return fail(where + ".serial: expected 1 to 16 printable characters");
    if (array.Revision.size() > 4 || !Printable(array.Revision))
        return fail(where + ".revision: expected at most 4 printable characters");
    if (array.Vendor != "NYX" && array.Vendor != "RQT TM83")
        return fail(where + ".vendor: expected \"NYX\" or \"RQT TM83\"");
    if (array.ModelName.size() > 16 || !Printable(array.ModelName))
        return fail(where + ".modelName: expected at most 16 printable characters");
    for (size_t i = 0; i < array.Ports.size(); i++)
        if (array.Ports[i].Group >= kSpCount)
            return fail(where + ".ports[" + std::to_string(i) + "].group: expected 0 (SP A) or 1 (SP B)");
    return 0;
}

const char* const kMerKinds[] = {"volume", "access", nullptr};
const SimVpdPage kMerVpdPages[] = {
    {0x80, MerUnitSerialPage}, {0x83, MerIdentificationPage}, {kOwnerPage, MerOwnerPage}};
const SimModePage* const kMerModePages[] = {&SimCachingPage, &SimControlPage};
const SimCommand kMerCommands[] = {
    SIM_OWNER_ONLY_MEDIA_ROWS(OwnedHere),
    {SCSI_MODE_SELECT6, SIM_SA_NONE, 6, SIM_CMD_PR_WRITE, IsAssign, MerAssign},
    {SCSI_MODE_SENSE6, SIM_SA_NONE, 6, SIM_CMD_PR_READ, IsVendorSense, MerVendorSense},
    {kConfigOpcode, SIM_SA_NONE, 10, SIM_CMD_PR_READ, nullptr, MerConfigPage},
    {SCSI_PERSISTENT_RESERVE_OUT, SCSI_PR_REGISTER, 10, SIM_CMD_PR, IsUnregisterEvery, MerUnregisterEvery},
    SIM_VENDOR_PR_ROWS(MerPrOf),
};

}  // namespace

const SimPersonality SimMeridane = {
    "meridane",
    kMerKinds,
    MerStandardInquiry,
    kMerVpdPages,
    sizeof kMerVpdPages / sizeof kMerVpdPages[0],
    kMerModePages,
    sizeof kMerModePages / sizeof kMerModePages[0],
    kMerCommands,
    sizeof kMerCommands / sizeof kMerCommands[0],
    SimVendorPrAdmitRule<MerPrOf>,
    MerCreateLunState,
    MerDestroyLunState,
    MerResetLun,
    MerCheckArray,
    sizeof(SimMeridaneState),
};
