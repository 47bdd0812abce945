// A volume's mode through the control channel, and Basic Failover: one path to each SP on the
// bus of the volume's first path carries its I/O, every other path is left out, and leaving the
// mode gives every path its SP again.
#include <cstring>

#include "mp_events.h"
#include "mpm_channel.h"

namespace {

using namespace mpm;

// Each test sends a record built by Mode() through the control channel and reads the result
// straight from the volume's path list, its events and its trace lines. A path's groupMember
// carries the outcome: its SP while the path takes part, -1 while Basic Failover leaves it out.
// Where a test needs a special list order or dead paths, it sets them up under the volume's own
// locks before sending the mode.
class MpmFailoverTest : public MpmChannelTest {
protected:
    static MpSetVolMode Mode(u32 lun, u32 policy, u32 logFlags = MP_VOL_LOG_ERROR | MP_VOL_LOG_WARN | MP_VOL_LOG_INFO) {
        // Zeroed first, so the fields not filled in here stay 0 and a rejection can be put down to
        // the one field a test spoils.
        MpSetVolMode record{};
        std::memcpy(record.volId.Id, Vol(lun)->volId, MP_VOL_ID_SIZE);
        record.mode.policy = policy;
        record.mode.priority = 10;
        record.mode.logFlags = logFlags;
        return record;
    }
    static size_t Traces(const char* text) {
        size_t count = 0;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) count += line.Text.find(text) != std::string::npos;
        return count;
    }
    // The paths of the volume in list order with their SP values.
    static std::vector<i32> Sps(u32 lun) {
        std::vector<i32> sps;
        for (MpDevice* path = Vol(lun)->paths; path != nullptr; path = path->volNext) sps.push_back(path->groupMember);
        return sps;
    }
};

TEST_F(MpmFailoverTest, TheModeIsCheckedAndKept) {
    MpSetVolMode record = Mode(0, MP_POLICY_ARRIVAL_ONLY);
    EXPECT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_BAD_ARGUMENT);
    EXPECT_NE(Vol(0)->policy, static_cast<u32>(MP_POLICY_ARRIVAL_ONLY));
    struct Case {
        const char* what;
        void (*spoil)(MpSetVolMode*);
    } bad[] = {
        {"policy 9", [](MpSetVolMode* r) { r->mode.policy = 9; }},
        {"priority 1001", [](MpSetVolMode* r) { r->mode.priority = 1001; }},
        {"offset 88 of 2", [](MpSetVolMode* r) { r->mode.flag24 = 2; }},
        {"reserved 136", [](MpSetVolMode* r) { r->reserved136 = 1; }},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        // Rebuilt for each case, since a field spoiled earlier would otherwise stay in the record
        // and cause the next rejection.
        record = Mode(0, MP_POLICY_ROUND_ROBIN);
        c.spoil(&record);
        EXPECT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_BAD_ARGUMENT);
        EXPECT_NE(Vol(0)->policy, static_cast<u32>(MP_POLICY_ROUND_ROBIN));
    }
    record = Mode(0, MP_POLICY_ROUND_ROBIN, MP_VOL_LOG_ERROR);
    record.mode.flag24 = 1;
    // A 3 shows that the field is kept as a flag: it reads back as 1 below.
    record.mode.NAIAPD = 3;
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    auto info = std::make_unique<MpGetVolInfo>();
    std::memset(info.get(), 0, sizeof *info);
    std::memcpy(info->volId.Id, Vol(0)->volId, MP_VOL_ID_SIZE);
    ASSERT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, info.get()), VYRE_OK);
    EXPECT_EQ(info->info.mode.policy, static_cast<u32>(MP_POLICY_ROUND_ROBIN));
    EXPECT_EQ(info->info.mode.priority, 10u);
    EXPECT_EQ(info->info.mode.NAIAPD, 1u);
    EXPECT_EQ(info->info.mode.flag24, 0u) << "offset 88 is checked, not kept";
    EXPECT_EQ(info->info.mode.logFlags, static_cast<u32>(MP_VOL_LOG_ERROR));
    std::vector<std::vector<std::string>> changed = Events(MP_MSG_LOGGING_CHANGED);
    // Events accumulate over the test, so a count of one also shows that the five rejected
    // records, which asked for all three log flags, logged none.
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0], (std::vector<std::string>{Vol(0)->name, "On", "Off", "Off"}));
}

TEST_F(MpmFailoverTest, BasicFailoverKeepsOnePathToEachSpOnTheFirstPathsBus) {
    // The list order puts a path of the other SP on the other bus right after the first path.
    MpVol* vol = Vol(0);
    MpRWSemaTakeWriter(vol->gate);
    MpDevice* head = vol->paths;
    // The search that follows has no end check: it relies on the volume having a path that differs
    // from the first in both bus and SP.
    MpDevice* other = head->volNext;
    while (other->bus->busNumber == head->bus->busNumber || other->groupMember == head->groupMember) other = other->volNext;
    // Walking the links rather than the paths makes the unlink one assignment. With the list H, a,
    // X, b and X chosen, this leaves H, a, b, and the relinking below gives H, X, a, b.
    for (MpDevice** link = &vol->paths; *link != nullptr; link = &(*link)->volNext) {
        if (*link == other) {
            *link = other->volNext;
            break;
        }
    }
    // Set before the head's link changes; in the reverse order the moved path would point at
    // itself and the rest of the list would be lost.
    other->volNext = head->volNext;
    head->volNext = other;
    MpRWSemaReleaseWriter(vol->gate);
    MpSetVolMode record = Mode(0, MP_POLICY_ACTIVE_PAIR);
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    EXPECT_EQ(other->groupMember, -1) << "a path of another bus joined the set";
    const u32 firstBus = Vol(0)->paths->bus->busNumber;
    int inSet[2] = {0, 0};
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext) {
        if (path->groupMember == -1) continue;
        EXPECT_EQ(path->bus->busNumber, firstBus);
        // The SP of a kept path is checked against byte 130 of that path's own inquiry data.
        EXPECT_EQ(path->groupMember, path->inquiry[130]);
        inSet[path->groupMember]++;
    }
    EXPECT_EQ(inSet[0], 1);
    EXPECT_EQ(inSet[1], 1);
    EXPECT_EQ(Vol(0)->basicFailoverAllDead, 0);
    record = Mode(1, MP_POLICY_ACTIVE_PAIR);
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    EXPECT_EQ(Traces("Illegal configuration for Basic Failover mode"), 1u) << "once for the whole extension";

    // Reads and writes go only to the owner's path of the set.
    std::vector<u32> before;
    // The counters are stored in list order and matched by position after the writes, so the list
    // must not change in between.
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext)
        before.push_back(TorvDevToTorvUserDev(path->native)->Counter);
    for (u32 i = 0; i < 4; i++) {
        MpmRequest write;
        ASSERT_EQ(write.Block(false, 60 + i, std::vector<u8>(kMpmBlock, static_cast<u8>(i))).SubmitSync(VolumeDevice(0)),
                  STATUS_SUCCESS);
    }
    size_t i = 0;
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext, i++) {
        u32 arrived = TorvDevToTorvUserDev(path->native)->Counter - before[i];
        if (path->groupMember == static_cast<i32>(kSpA)) {
            // At least four, as a command may be sent again; the left-out paths and SP B's path of
            // the set must stay at exactly 0.
            EXPECT_GE(arrived, 4u) << i;
        } else {
            EXPECT_EQ(arrived, 0u) << i;
        }
    }
}

TEST_F(MpmFailoverTest, LeavingBasicFailoverGivesEveryPathItsSpAgain) {
    const std::vector<i32> original = Sps(0);
    MpSetVolMode record = Mode(0, MP_POLICY_ACTIVE_PAIR);
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    // Without a real change here, the comparison after leaving the mode would pass even if nothing
    // were restored.
    ASSERT_NE(Sps(0), original);
    record = Mode(0, MP_POLICY_LEAST_REQUESTS);
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    EXPECT_EQ(Sps(0), original);
    EXPECT_EQ(Vol(0)->basicFailoverAllDead, 0);
}

TEST_F(MpmFailoverTest, EnteringBasicFailoverWithTheSetLongDeadReportsIt) {
    // Every path of the first path's bus dead for two minutes; the other bus still alive.
    TorvClockAdvance(120 * kMpmSecond);
    const u32 firstBus = Vol(1)->paths->bus->busNumber;
    TorvGetLock(&Vol(1)->MpVolLock);
    for (MpDevice* path = Vol(1)->paths; path != nullptr; path = path->volNext) {
        if (path->bus->busNumber == firstBus) {
            path->dead = 1;
            // The clock was moved on by 120 s at the start, so this subtraction cannot go below
            // zero in the unsigned time.
            path->deathTime = UlkPlatformGetTime() - 120 * kMpmSecond;
        }
    }
    TorvPutLock(&Vol(1)->MpVolLock);
    // Counted after the paths are marked dead, so that the increase by one belongs to entering the
    // mode.
    size_t before = Events(MP_MSG_ALL_PATHS_DEAD).size();
    MpSetVolMode record = Mode(1, MP_POLICY_ACTIVE_PAIR);
    ASSERT_EQ(Mpm(MP_IOCMD_SET_VOL_MODE, &record), VYRE_OK);
    EXPECT_EQ(Vol(1)->basicFailoverAllDead, 1);
    std::vector<std::vector<std::string>> events = Events(MP_MSG_ALL_PATHS_DEAD);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back()[0], Vol(1)->name);
}

}  // namespace
