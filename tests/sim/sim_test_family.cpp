/*
 * Plugs an array family into the simulator by handing it one table of names, pages and commands.
 * READ and WRITE pass a shared gate, which weighs the array's state record and the LUN's owner
 * group before the core does the transfer. A MODE SELECT with the move page rewrites the owners,
 * and both the gate and the owners page read them back, each under the array's guard.
 */
#include "sim_test_family.h"

#include <cstring>
#include <mutex>
#include <type_traits>

#include "sim_internal.h"

namespace {

// The record is copied out of the array's state with memcpy, which is defined only for trivially
// copyable types.
static_assert(std::is_trivially_copyable_v<SimTestFamilyState> && sizeof(SimTestFamilyState) == 8);

constexpr u32 kMediaRead = SIM_CMD_MEDIA | SIM_CMD_PR_READ;
constexpr u32 kMediaWrite = SIM_CMD_MEDIA | SIM_CMD_PR_WRITE;

// 1 when the LUN may be read or written through the command's port; 0 with the answer set.
int Accessible(SimCmd* cmd) {
    u64 now = SimClock(cmd);
    SimArray* array = cmd->Lun->Array;
    SimArrayGuard hold(array);
    SimTestFamilyState state;
    std::memcpy(&state, array->FamilyState.data(), sizeof state);
    // The end time itself is outside the upgrade: with UpgradeUntil 500, a clock of 499 is BUSY
    // and 500 goes on. This comes before the ownership test, so a port of the wrong group gets
    // BUSY too.
    if (now < state.UpgradeUntil) {
        SimStatusOnly(cmd, SCSI_STATUS_BUSY);
        return 0;
    }
    if (array->Owner[cmd->Lun->Index] != cmd->Port->Group) {
        SimCheckCondition(cmd, SCSI_SENSE_NOT_READY, SCSI_ASC_NOT_READY, 0x0B);
        return 0;
    }
    return 1;
}

void TestRead(SimCmd* cmd) {
    if (Accessible(cmd)) SimRead(cmd);
}

void TestWrite(SimCmd* cmd) {
    if (Accessible(cmd)) SimWrite(cmd);
}

int IsMove(const SimCmd* cmd) {
    u32 available;
    const u8* page = SimModeSelectPage(cmd, &available);
    // The mask drops the two flag bits above the page code, so 0x2F and 0xAF both match.
    return page != nullptr && (page[0] & 0x3F) == kTestMovePage;
}

void TestMove(SimCmd* cmd) {
    u32 available;
    const u8* page = SimModeSelectPage(cmd, &available);
    // Byte 2 is read below, so at least three bytes of the page must have arrived.
    if (available < 3) return SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_LIST, 0);
    SimArray* array = cmd->Lun->Array;
    SimArrayGuard hold(array);
    // Through a group 1 port, owners 0,1,0 become 1,1,1 with the bit set; without it only this
    // LUN's entry changes.
    if (page[2] & 0x01)
        array->Owner.assign(array->Owner.size(), cmd->Port->Group);
    else
        array->Owner[cmd->Lun->Index] = cmd->Port->Group;
    SimGood(cmd, cmd->DataLength);
}

// Byte 3 counts the owner bytes after the four-byte header: four LUNs give 4 there and a page of 8
// bytes.
u32 OwnersPage(const SimCmd* cmd, u8* out) {
    SimArray* array = cmd->Lun->Array;
    SimArrayGuard hold(array);
    out[1] = kTestOwnersPage;
    out[3] = (u8)array->Owner.size();
    for (size_t i = 0; i < array->Owner.size(); i++) out[4 + i] = (u8)array->Owner[i];
    return 4 + (u32)array->Owner.size();
}

u32 TestStandardInquiry(const SimCmd*, u8* out) {
    out[2] = 0x05;
    out[3] = 0x02;
    out[4] = 36 - 5;
    std::memcpy(out + 8, "TESTFAM PORT GROUPS     0001", 28);
    return 36;
}

// No count goes with this list, so the nullptr ends it.
const char* const kTestKinds[] = {"lun", nullptr};
const SimVpdPage kTestVpdPages[] = {{kTestOwnersPage, OwnersPage}};
const SimModePage* const kTestModePages[] = {&SimCachingPage};
const SimCommand kTestCommands[] = {
    {SCSI_READ10, SIM_SA_NONE, 10, kMediaRead, nullptr, TestRead},
    {SCSI_WRITE10, SIM_SA_NONE, 10, kMediaWrite, nullptr, TestWrite},
    {SCSI_MODE_SELECT10, SIM_SA_NONE, 10, SIM_CMD_PR_WRITE, IsMove, TestMove},
};

const SimPersonality kTestFamily = {
    "testfamily",
    kTestKinds,
    TestStandardInquiry,
    kTestVpdPages,
    sizeof kTestVpdPages / sizeof kTestVpdPages[0],
    kTestModePages,
    sizeof kTestModePages / sizeof kTestModePages[0],
    kTestCommands,
    sizeof kTestCommands / sizeof kTestCommands[0],
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    sizeof(SimTestFamilyState),
};

}  // namespace

void SimTestFamilyRegister(void) {
    // The flag is shared by all callers, so later calls return without adding the family again.
    static std::once_flag once;
    std::call_once(once, [] { SimAddFamily(&kTestFamily); });
}

const char* const kTestFamilyNetwork = R"({
  "hostBuses": [{"bus": 0, "sees": [{"array": "pg0", "port": "A0"}, {"array": "pg0", "port": "A1"},
                                    {"array": "pg0", "port": "B0"}]}],
  "arrays": [{
    "name": "pg0", "family": "testfamily",
    "ports": [
      {"name": "A0", "targetId": "0x5006000000000010", "group": 0},
      {"name": "A1", "targetId": "0x5006000000000011", "group": 0},
      {"name": "B0", "targetId": "0x5006000000000020", "group": 1}
    ],
    "luns": [
      {"lun": 0, "kind": "lun", "blocks": 2048},
      {"lun": 1, "kind": "lun", "blocks": 2048, "defaultOwner": 1},
      {"lun": 2, "kind": "lun", "blocks": 2048, "owner": 1},
      {"lun": 3, "kind": "disk", "blocks": 2048, "vendor": "OTHERCO"}
    ]
  }]
})";
