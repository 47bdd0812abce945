// The extension's settings (12, 13), configured paths (20, 21) and the configuration-change wait
// (41, 42) through the control channel.
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "config_change_wait.h"
#include "mpm_channel.h"

namespace {

using namespace mpm;

// Sends command records through Mpm and checks each effect from two sides where it can: in the
// status and record that come back, and in the extension's own state, such as MpExt, a volume's
// path list and a path's persistent flag. Settings and ConfigOf produce records that the commands
// accept, and a test then spoils or changes single fields, so a refusal can be put down to that
// one change. Find and PathCount show whether a path record still exists after its device is
// pulled or its configuration is deleted.
class MpmIocmdControlTest : public MpmChannelTest {
protected:
    // The record starts zeroed because the command also reads it: a non-zero reserved136 is
    // refused. The check is an EXPECT since GoogleTest's ASSERT cannot be used in a function that
    // returns a value, so after a failure the caller still gets a record.
    static MpExtMode Settings() {
        MpExtMode mode{};
        EXPECT_EQ(Mpm(MP_IOCMD_GET_EXT_MODE, &mode), VYRE_OK);
        return mode;
    }
    // Command 20's record for a path: its id and its INQUIRY copy.
    static std::unique_ptr<MpPathConfig> ConfigOf(const MpDevice* path) {
        auto config = std::make_unique<MpPathConfig>();
        std::memset(config.get(), 0, sizeof *config);
        config->pathId = path->deviceId;
        // The length comes from the path's array, so the record's inquiry field must be at least
        // as large.
        std::memcpy(config->inquiry, path->inquiry, sizeof path->inquiry);
        return config;
    }
    // Gives null when no path has the id, which is how the tests see that a record is gone.
    static MpDevice* Find(const UlkDeviceId& id) { return MpFindPath(&id); }
    // Gives ConfigChangeWait one function with a fixed signature; Mpm itself is called here both
    // with and without a length.
    static u32 Send(u32 cmd, void* data, u32 length) { return Mpm(cmd, data, length); }
    // Walks the volume's own list, so a configured path without a device is counted like the
    // others.
    static u32 PathCount(const MpVol* vol) {
        u32 count = 0;
        for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) count++;
        return count;
    }
};

// The fields are filled with values the command would not return, so the checks can tell a field
// written as zero from one left alone: unused92 goes from 5 to 0, while tagPinningOff keeps 0x77.
TEST_F(MpmIocmdControlTest, TheSettingsAfterStartAndTheFieldsNotTheExtensions) {
    MpExtMode mode{};
    std::memset(mode.lamName, 'x', sizeof mode.lamName);
    mode.tagPinningOff = 0x77;
    mode.unused92 = 5;
    mode.reserved128[0] = 9;
    mode.reserved128[1] = 3;
    ASSERT_EQ(Mpm(MP_IOCMD_GET_EXT_MODE, &mode), VYRE_OK);
    EXPECT_EQ(mode.reserveKey, MpExt.reserveKey);
    EXPECT_EQ(mode.reserveKey & 0xFFu, 0u) << "the key from the counter has a zero low byte";
    EXPECT_EQ(mode.proactiveDeathOff, 1u);
    EXPECT_EQ(mode.periodicInterval, 10u);
    EXPECT_EQ(mode.deadRetestInterval, 600u);
    EXPECT_EQ(mode.liveRetestInterval, 3600u);
    EXPECT_EQ(mode.stickyCoefficient, -1);
    EXPECT_EQ(mode.defaultPolicy, 0);
    EXPECT_EQ(mode.unused92, 0u);
    EXPECT_EQ(mode.reserved128[0], 0u);
    EXPECT_EQ(mode.reserved128[1], 3u) << "only offsets 128-131 are written";
    EXPECT_EQ(mode.tagPinningOff, 0x77u) << "offset 116 is neither read nor written";
    EXPECT_EQ(mode.lamName[0], 'x');
    // Starts again from a zeroed record, so that the reserved field is the only thing left to
    // refuse.
    mode = MpExtMode{};
    mode.reserved136[11] = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_EXT_MODE, &mode), VYRE_BAD_ARGUMENT);
    // One byte short, the same record is refused for its size and not for its reserved field.
    EXPECT_EQ(Mpm(MP_IOCMD_GET_EXT_MODE, &mode, sizeof mode - 1), VYRE_BAD_SIZE);
}

TEST_F(MpmIocmdControlTest, SettingsOutsideTheirLimitsChangeNothing) {
    // The values 2001, 1000001 and 9 lie one past what the next test stores: 2000 for the periodic
    // interval, 1000000 for the dead retest and 8 for the policy. reserved128[1] is refused here,
    // although reading the settings accepts a non-zero value in it.
    struct Case {
        const char* what;
        std::function<void(MpExtMode&)> change;
        u32 status;
    } cases[] = {
        {"periodic interval 0", [](MpExtMode& m) { m.periodicInterval = 0; }, VYRE_BAD_ARGUMENT},
        {"periodic interval 2001", [](MpExtMode& m) { m.periodicInterval = 2001; }, VYRE_BAD_ARGUMENT},
        {"dead retest 1000001", [](MpExtMode& m) { m.deadRetestInterval = 1000001; }, VYRE_BAD_ARGUMENT},
        {"live retest 1000001", [](MpExtMode& m) { m.liveRetestInterval = 1000001; }, VYRE_BAD_ARGUMENT},
        {"deferred retest 1000001", [](MpExtMode& m) { m.deferredRetestInterval = 1000001; }, VYRE_BAD_ARGUMENT},
        {"policy 9", [](MpExtMode& m) { m.defaultPolicy = 9; }, VYRE_BAD_ARGUMENT},
        {"negative policy", [](MpExtMode& m) { m.defaultPolicy = -1; }, VYRE_BAD_ARGUMENT},
        {"reserved 128", [](MpExtMode& m) { m.reserved128[1] = 1; }, VYRE_BAD_ARGUMENT},
        {"reserved 136", [](MpExtMode& m) { m.reserved136[0] = 1; }, VYRE_BAD_ARGUMENT},
    };
    const MpExtMode before = Settings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MpExtMode mode = before;
        // A valid change travels with each bad one. If the command stored fields as it checked
        // them, key 0x1234 would show up in the settings read afterwards.
        mode.reserveKey = 0x1234;
        c.change(mode);
        EXPECT_EQ(Mpm(MP_IOCMD_SET_EXT_MODE, &mode), c.status);
        MpExtMode after = Settings();
        // The whole records can be compared because both come from Settings: fields the command
        // does not write are zero in both.
        EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
    }
    // The contents are valid and the buffer really has the extra byte, so only the length can be
    // at fault; a record that is too long is refused like one that is too short.
    std::vector<u8> longer(sizeof(MpExtMode) + 1, 0);
    std::memcpy(longer.data(), &before, sizeof before);
    EXPECT_EQ(Mpm(MP_IOCMD_SET_EXT_MODE, longer.data(), static_cast<u32>(longer.size())), VYRE_BAD_SIZE);
}

// Flags are sent as 7, 2 and 4 and must read back as 1, while the numbers must come back
// unchanged, here at the upper limits of the periodic interval, the dead retest and the policy.
TEST_F(MpmIocmdControlTest, SettingsAreStoredWithFlagsAsZeroOrOne) {
    MpExtMode mode = Settings();
    mode.reserveKey = 0;
    mode.skipFirstTest = 7;
    mode.proactiveDeathOff = 0;
    mode.freeIdleVolumes = 2;
    mode.periodicInterval = 2000;
    mode.deadRetestInterval = 1000000;
    mode.noDeadPathTests = 4;
    mode.stickyCoefficient = 12;
    mode.defaultPolicy = 8;
    mode.tagPinningOff = 1;
    ASSERT_EQ(Mpm(MP_IOCMD_SET_EXT_MODE, &mode), VYRE_OK);
    // Looks at MpExt itself, since a store and a read that were wrong in the same way would still
    // agree with each other.
    EXPECT_EQ(MpExt.reserveKey, 0u) << "key 0 is a key like any other";
    EXPECT_EQ(MpExt.defaultPolicy, 8u);
    EXPECT_EQ(MpExt.proactiveDeathOff, 0u);
    MpExtMode after{};
    // Differs both from the 1 sent before and from zero, so finding 0x55 afterwards shows that the
    // field was neither stored and returned nor cleared.
    after.tagPinningOff = 0x55;
    ASSERT_EQ(Mpm(MP_IOCMD_GET_EXT_MODE, &after), VYRE_OK);
    EXPECT_EQ(after.reserveKey, 0u);
    EXPECT_EQ(after.skipFirstTest, 1u);
    EXPECT_EQ(after.freeIdleVolumes, 1u);
    EXPECT_EQ(after.noDeadPathTests, 1u);
    EXPECT_EQ(after.periodicInterval, 2000u);
    EXPECT_EQ(after.deadRetestInterval, 1000000u);
    EXPECT_EQ(after.stickyCoefficient, 12);
    EXPECT_EQ(after.defaultPolicy, 8);
    EXPECT_EQ(after.proactiveDeathOff, 0u);
    EXPECT_EQ(after.tagPinningOff, 0x55u);
}

TEST_F(MpmIocmdControlTest, AConfiguredPathOutlivesItsDeviceUntilCommandTwentyOne) {
    const size_t index = PathIndex(1, kSpB, 1, 0);
    MpDevice* path = PathOf(index);
    auto config = ConfigOf(path);
    EXPECT_EQ(Mpm(MP_IOCMD_ADD_PATH, config.get()), VYRE_OK);
    EXPECT_EQ(path->persistent, 1);
    // The persistent flag decides this answer: the path was listed before the first call too, and
    // that call succeeded.
    EXPECT_EQ(Mpm(MP_IOCMD_ADD_PATH, config.get()), VYRE_PATH_ALREADY_IN_VOLUME);

    ASSERT_EQ(TorvMachineRemovePath(index), 0);
    ASSERT_EQ(Find(config->pathId), path) << "the configured path stays listed";
    EXPECT_EQ(path->native, nullptr);
    TorvDev* again = TorvMachineReattachPath(index);
    ASSERT_NE(again, nullptr);
    // The new device must find the old record by its id; a second record for the same path would
    // leave this one without a device.
    EXPECT_EQ(again->ClaimerObject, path) << "the device comes back to the record it left";

    EXPECT_EQ(Mpm(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_OK);
    EXPECT_EQ(path->persistent, 0) << "with its device the path only stops outliving it";
    // The path is still listed, but its flag is already clear, so the answer differs from the one
    // for an unknown path further down.
    EXPECT_EQ(Mpm(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_PATH_NOT_IN_VOLUME);
    // With the flag clear, losing the device deletes the record, so path must not be dereferenced
    // from here on.
    ASSERT_EQ(TorvMachineRemovePath(index), 0);
    EXPECT_EQ(Find(config->pathId), nullptr);
    EXPECT_EQ(Mpm(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_NO_SUCH_PATH);
    ASSERT_NE(TorvMachineReattachPath(index), nullptr);
}

TEST_F(MpmIocmdControlTest, AnUnknownConfiguredPathIsAddedWithoutADeviceAndDeletedByCommandTwentyOne) {
    MpVol* vol = Vol(1);
    const u32 paths = PathCount(vol);
    // The INQUIRY copy is that of a real path to LUN 1, so the new record can be matched to volume
    // 1 by the copy even though its path id is unknown.
    auto config = ConfigOf(PathOf(PathIndex(0, kSpA, 0, 1)));
    UlkNativeId native;
    std::memcpy(&native, config->pathId.Id, sizeof native);
    // Moves the id to a target where no path exists. The id is copied out and back because it is
    // held as plain bytes.
    native.Target += 40;
    std::memcpy(config->pathId.Id, &native, sizeof native);
    ASSERT_EQ(Mpm(MP_IOCMD_ADD_PATH, config.get()), VYRE_OK);
    MpDevice* added = Find(config->pathId);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->vol, vol) << "the volume id is the owner page's, bytes 132 to 147 of the copy";
    EXPECT_EQ(added->native, nullptr);
    EXPECT_EQ(added->persistent, 1);
    EXPECT_EQ(PathCount(vol), paths + 1);
    // The volume still answers with every path; the configured one has no device number.
    MpRestorePath restore{};
    restore.userDev = UserDevOf(PathIndex(0, kSpA, 0, 1));
    EXPECT_EQ(Mpm(MP_IOCMD_RESTORE_PATH, &restore), VYRE_OK);

    // Without a device there is nothing to keep the record for, so it is deleted at once and the
    // count returns to its old value; a path with a device would only lose its flag.
    ASSERT_EQ(Mpm(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_OK);
    EXPECT_EQ(Find(config->pathId), nullptr);
    EXPECT_EQ(PathCount(vol), paths);
}

TEST_F(MpmIocmdControlTest, CommandTwentyTakesOnlyAMidrangeNativePath) {
    const MpDevice* path = PathOf(PathIndex(0, kSpA, 1, 0));
    struct Case {
        const char* what;
        std::function<void(MpPathConfig&)> change;
    } cases[] = {
        {"another vendor", [](MpPathConfig& c) { std::memcpy(c.inquiry + 8, "OTHER   ", 8); }},
        {"the access LUN", [](MpPathConfig& c) { std::memcpy(c.inquiry + 16, "VOKA    ", 8); }},
        {"additional length 90", [](MpPathConfig& c) { c.inquiry[4] = 90; }},
        {"additional length 251", [](MpPathConfig& c) { c.inquiry[4] = 251; }},
        {"not a disk", [](MpPathConfig& c) { c.inquiry[0] = 5; }},
        {"format 2", [](MpPathConfig& c) { c.pathId.Format = 2; }},
        {"kind 5", [](MpPathConfig& c) { c.pathId.Kind = 5; }},
    };
    // Each round builds a fresh record, so the spoiled fields do not add up, and checks that a
    // refused record leaves the real path unconfigured.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto config = ConfigOf(path);
        c.change(*config);
        EXPECT_EQ(Mpm(MP_IOCMD_ADD_PATH, config.get()), VYRE_BAD_ARGUMENT);
        EXPECT_EQ(path->persistent, 0);
    }
    auto config = ConfigOf(path);
    EXPECT_EQ(Mpm(MP_IOCMD_ADD_PATH, config.get(), sizeof *config - 1), VYRE_BAD_SIZE);
    std::vector<u8> longer(sizeof *config + 1, 0);
    std::memcpy(longer.data(), config.get(), sizeof *config);
    EXPECT_EQ(Mpm(MP_IOCMD_REMOVE_PATH, longer.data(), static_cast<u32>(longer.size())), VYRE_BAD_SIZE);
}

// Both commands take no data, so even a four-byte buffer is refused, and the wait must refuse it
// before it blocks, or the test would hang here.
TEST_F(MpmIocmdControlTest, CommandFortyOneEndsWithFortyTwoOrAPathThatComesOrGoes) {
    u32 word = 0;
    EXPECT_EQ(Mpm(MP_IOCMD_WAIT_CONFIG_CHANGE, &word, sizeof word), VYRE_BAD_SIZE) << "at once";
    EXPECT_EQ(Mpm(MP_IOCMD_SIGNAL_CONFIG_CHANGE, &word, sizeof word), VYRE_BAD_SIZE);
    {
        ConfigChangeWait wait(Send);
        // Each round leaves the waiter the time to reach its wait.
        EXPECT_TRUE(wait.EndedBy([] {
            EXPECT_EQ(Mpm(MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0), VYRE_OK);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }));
    }
    const size_t index = PathIndex(1, kSpA, 0, 1);
    // An ASSERT that fails in here leaves only the lambda, not the test. The device is put back
    // each time, so the action can be repeated.
    auto removeAndReattach = [index] {
        ASSERT_EQ(TorvMachineRemovePath(index), 0);
        ASSERT_NE(TorvMachineReattachPath(index), nullptr);
    };
    // Only the difference counts, since earlier steps have already moved the counter.
    u64 before = MpExt.configChanges;
    removeAndReattach();
    // The removal, the recognition, and the new path's first test finding it alive.
    EXPECT_EQ(MpExt.configChanges - before, 3u);
    {
        ConfigChangeWait wait(Send);
        EXPECT_TRUE(wait.EndedBy(removeAndReattach));
    }
    // A volume that does not log errors makes no configuration change.
    Vol(1)->logFlags = 0;
    // Read again because the wait above ran the same action and moved the counter.
    before = MpExt.configChanges;
    removeAndReattach();
    EXPECT_EQ(MpExt.configChanges, before);
    Vol(1)->logFlags = MP_VOL_LOG_ERROR;
}

}  // namespace
