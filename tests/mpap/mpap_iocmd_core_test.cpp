// The multipath command set as Mpap answers it through the control channel: volumes named by
// their 40-byte module id (3, 5, 11), policy 6 taken, the module flag and the host-id word of the
// settings (12, 13), configured paths claimed by a module (20, 21), the path and volume records
// (2, 4, 7), a directed command (15) and the configuration-change wait (41, 42).
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>

#include "mpap_channel.h"
#include "mpap_fork.h"

namespace {

using namespace mpap;

// Sends multipath commands through the control channel and compares the status and the returned
// record with the driver's own objects, which the test can reach directly. SetUp boots the machine
// and then starts the channel, in that order, before a command is sent. Paths are named by a user
// device number, volumes by their module id or the number of their pseudo device. Several tests
// change the live settings or path records and build on the state that the command before left.
class MpapIocmdCoreTest : public MpapChannelTest {
protected:
    void SetUp() override {
        Boot();
        StartChannel();
    }
    static constexpr const char* kPath = "bus0:hsg0:A-1:lun0";
    static u32 UserDevOf(const MpDevice* path) { return TorvDevToTorvUserDev(path->native)->UserDev; }
    // Asks for the settings of one module by name: lamName goes in, and the other fields come
    // back. The status check does not abort, because a fatal assertion cannot be used in a
    // function that returns a value; on failure the caller sees zeros.
    static MpExtMode Settings(const char* module) {
        MpExtMode mode{};
        std::snprintf(mode.lamName, sizeof mode.lamName, "%s", module);
        EXPECT_EQ(Mpap(MP_IOCMD_GET_EXT_MODE, &mode), VYRE_OK);
        return mode;
    }
    // Builds the record that the add and remove commands take, from a path already present. It
    // holds copies, so a test can alter the id or the inquiry data without touching the driver's
    // path.
    static std::unique_ptr<MpPathConfig> ConfigOf(const MpDevice* path) {
        auto config = std::make_unique<MpPathConfig>();
        config->pathId = path->deviceId;
        std::memcpy(config->inquiry, path->inquiry, sizeof config->inquiry);
        return config;
    }
    // Counts by walking the volume's own list, independently of the pathCount the commands report.
    static u32 PathCount(const MpVol* vol) {
        u32 count = 0;
        for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) count++;
        return count;
    }
};

TEST_F(MpapIocmdCoreTest, VolumesAreNamedByTheirModuleIdAndPolicySixIsTaken) {
    MpVol* vol = Vol("hsv0", 1);
    auto info = std::make_unique<MpGetVolInfo>();
    info->volId = VolumeId(vol);
    ASSERT_EQ(Mpap(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, info.get()), VYRE_OK);
    EXPECT_EQ(std::memcmp(&info->info.deviceId, &vol->deviceId, sizeof vol->deviceId), 0);
    EXPECT_EQ(info->info.pathCount, PathCount(vol));
    // The Mpm form (the id at +32) names no volume here.
    std::memset(&info->volId, 0, sizeof info->volId);
    std::memcpy(info->volId.Id, vol->volId, sizeof info->volId.Id);
    EXPECT_EQ(Mpap(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, info.get()), VYRE_NO_SUCH_VOLUME);

    MpSetVolMode mode{};
    mode.volId = VolumeId(vol);
    mode.mode.policy = MP_POLICY_ARRIVAL_ONLY;
    mode.mode.priority = 10;
    // The command sets the whole mode, so the volume's present log flags are sent back to keep
    // them as they are.
    mode.mode.logFlags = vol->logFlags;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_VOL_MODE, &mode), VYRE_OK);
    EXPECT_EQ(vol->policy, static_cast<u32>(MP_POLICY_ARRIVAL_ONLY));
    EXPECT_EQ(vol->priority, 10u);
    // The other fields keep their accepted values, so the refusal can come from the policy alone,
    // and the policy set before must still stand.
    mode.mode.policy = 9;
    EXPECT_EQ(Mpap(MP_IOCMD_SET_VOL_MODE, &mode), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(vol->policy, static_cast<u32>(MP_POLICY_ARRIVAL_ONLY));
    mode.mode.policy = MP_POLICY_ACTIVE_PAIR;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_VOL_MODE, &mode), VYRE_OK);
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        EXPECT_NE(path->groupMember, -1) << "policy 7 is a number alone: no path leaves the set";
    }

    MpResurrectVol resurrect{};
    resurrect.volId = VolumeId(vol);
    EXPECT_EQ(Mpap(MP_IOCMD_RESURRECT_VOL, &resurrect), VYRE_OK);
    // One flipped bit in the middle of the id is enough for the volume not to be found, so a match
    // on the first bytes does not count.
    resurrect.volId.Id[20] ^= 1;
    EXPECT_EQ(Mpap(MP_IOCMD_RESURRECT_VOL, &resurrect), VYRE_NO_SUCH_VOLUME);
}

TEST_F(MpapIocmdCoreTest, TheRecordsOfAPathAndOfItsVolume) {
    MpDevice* path = PathOf(kPath);
    ASSERT_NE(path, nullptr);
    auto byPath = std::make_unique<MpVolInfoFromPath>();
    byPath->userDev = UserDevOf(path);
    // A marker value the command is expected to leave alone; a zero here could not be told from a
    // cleared field.
    byPath->info.unused224 = 0x5A;
    ASSERT_EQ(Mpap(MP_IOCMD_GET_VOL_INFO_FROM_PATH, byPath.get()), VYRE_OK);
    EXPECT_EQ(byPath->info.unused224, 0x5Au) << "the word Mpm fills is left as sent";
    EXPECT_EQ(byPath->info.pathCount, PathCount(path->vol));

    auto pathInfo = std::make_unique<MpPathInfo>();
    pathInfo->userDev = UserDevOf(path);
    ASSERT_EQ(Mpap(MP_IOCMD_GET_PATH_INFO, pathInfo.get()), VYRE_OK);
    EXPECT_EQ(std::memcmp(&pathInfo->deviceId, &path->deviceId, sizeof path->deviceId), 0);
    EXPECT_EQ(std::memcmp(pathInfo->inquiry, path->fork.reportInquiry, 255), 0) << "the last LUN path report";
    // Byte 8 is the first vendor character. Without this check the comparison above would also
    // pass on two empty buffers.
    EXPECT_NE(pathInfo->inquiry[8], 0) << "a report was made";
    // Set directly in the driver's path, to show that the command reads the current state at each
    // call. It is put back afterwards so that the rest of the test runs on an undisturbed path.
    path->fork.reservationConflict = 1;
    ASSERT_EQ(Mpap(MP_IOCMD_GET_PATH_INFO, pathInfo.get()), VYRE_OK);
    EXPECT_EQ(pathInfo->reservationConflict, 1u);
    path->fork.reservationConflict = 0;

    auto byVolume = std::make_unique<MpVolInfo>();
    // A volume is addressed by the user device of its pseudo path. The number of a member path,
    // accepted by the path command above, is refused at the end of this test.
    byVolume->userDev = TorvDevToTorvUserDev(path->vol->pseudoPath->device)->UserDev;
    ASSERT_EQ(Mpap(MP_IOCMD_GET_VOL_INFO, byVolume.get()), VYRE_OK);
    EXPECT_EQ(std::memcmp(&byVolume->deviceId, &path->vol->deviceId, sizeof path->vol->deviceId), 0);
    byVolume->userDev = UserDevOf(path);
    EXPECT_EQ(Mpap(MP_IOCMD_GET_VOL_INFO, byVolume.get()), VYRE_NO_SUCH_PATH) << "a path is not a volume device";
}

TEST_F(MpapIocmdCoreTest, ADirectedInquiryGoesDownTheNamedPath) {
    MpDevice* path = PathOf(kPath);
    u8 data[96] = {};
    auto io = std::make_unique<MpDirectedIo>();
    io->userDev = UserDevOf(path);
    io->cdbLength = 6;
    io->cdb[0] = 0x12;
    // The allocation length in the command is a single byte, so the buffer must stay below 256
    // bytes; dataLength repeats the same size for the transfer.
    io->cdb[4] = sizeof data;
    io->dataLength = sizeof data;
    // The address travels as a plain integer, and the data are checked as soon as the call
    // returns, so the buffer has to stay alive for the whole call.
    io->dataAddress = reinterpret_cast<uintptr_t>(data);
    io->direction = 1;
    ASSERT_EQ(Mpap(MP_IOCMD_DIRECTED_IO, io.get()), VYRE_OK);
    EXPECT_EQ(io->validMask, 14u);
    EXPECT_EQ(io->scsiStatus, 0);
    // Sixteen bytes from byte 8 cover the vendor and the first 8 bytes of the product, the same
    // fields the module's claim goes by.
    EXPECT_EQ(std::memcmp(data + 8, path->inquiry + 8, 16), 0) << "the array's vendor and product";
    // The request was accepted a moment ago, so this byte is the one thing that can cause the
    // refusal.
    io->reserved324[63] = 1;
    EXPECT_EQ(Mpap(MP_IOCMD_DIRECTED_IO, io.get()), VYRE_BAD_ARGUMENT) << "the reserved bytes must be zero";
}

TEST_F(MpapIocmdCoreTest, TheSettingsCarryTheHostIdWordAndTheModuleFlag) {
    MpExtMode mode = Settings("hphsx");
    // The settings field has 32 bits, so the host id is cut to its low word for the comparison.
    EXPECT_EQ(mode.reserveKey, static_cast<u32>(UlkPlatformGetHostId()));
    EXPECT_EQ(mode.deadRetestInterval, 3600u) << "the modules keep the start-up interval";
    EXPECT_EQ(mode.noDeadPathTests, 0u);
    // Kept to show later that setting reserveKey changes the reported word and not the key the
    // driver reserves with.
    const u64 key = MpapReservationKey;

    mode.reserveKey = 0x1234;
    mode.lamApply = 1;
    // Sent as 3 and read back as 1: the module stores a plain yes or no.
    mode.noDeadPathTests = 3;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_EXT_MODE, &mode), VYRE_OK);
    EXPECT_EQ(MpLams.head->noDeadPathTests, 1u);
    EXPECT_EQ(Settings("hphsx").noDeadPathTests, 1u);
    EXPECT_EQ(Settings("hphsx").reserveKey, 0x1234u);
    EXPECT_EQ(MpapReservationKey, key) << "the reservation key is fixed at start";

    // Without the apply flag only the default changes; an unknown name reports the default.
    mode = Settings("nosuch");
    // The default already holds 1 here, so the 0 sent next is a visible change.
    EXPECT_EQ(mode.noDeadPathTests, 1u);
    mode.noDeadPathTests = 0;
    // With the flag at 0 the default drops to 0 while the hphsx module keeps its 1, as the two
    // reads below show.
    mode.lamApply = 0;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_EXT_MODE, &mode), VYRE_OK);
    EXPECT_EQ(MpLams.head->noDeadPathTests, 1u);
    EXPECT_EQ(Settings("nosuch").noDeadPathTests, 0u);
    EXPECT_EQ(Settings("hphsx").noDeadPathTests, 1u);
    // "all" reaches every module.
    std::snprintf(mode.lamName, sizeof mode.lamName, "all");
    mode.lamApply = 1;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_EXT_MODE, &mode), VYRE_OK);
    EXPECT_EQ(MpLams.head->noDeadPathTests, 0u);
    // The record was accepted just before, so a zero interval is what gets it refused.
    mode.periodicInterval = 0;
    EXPECT_EQ(Mpap(MP_IOCMD_SET_EXT_MODE, &mode), VYRE_BAD_ARGUMENT);
}

TEST_F(MpapIocmdCoreTest, AConfiguredPathIsClaimedByTheModule) {
    MpDevice* path = PathOf(kPath);
    auto config = ConfigOf(path);
    ASSERT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get()), VYRE_OK);
    // Adding a path the driver has already found creates nothing new; it marks the path as
    // configured. A second add is therefore refused.
    EXPECT_EQ(path->persistent, 1);
    EXPECT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get()), VYRE_PATH_ALREADY_IN_VOLUME);
    EXPECT_EQ(Mpap(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_OK);
    // Removing undoes the configuration once. The discovered path itself stays, and its volume is
    // used further down.
    EXPECT_EQ(Mpap(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_PATH_NOT_IN_VOLUME);

    // A nexus not seen yet joins the volume of the module's id, without a device.
    MpVol* vol = path->vol;
    const u32 paths = PathCount(vol);
    // The path id begins with a native id. It is copied out, changed and copied back rather than
    // accessed through a cast pointer, which avoids alignment and aliasing trouble.
    UlkNativeId native;
    std::memcpy(&native, config->pathId.Id, sizeof native);
    // Moves the target number to one the driver has no path for, while the inquiry data still
    // describe the same volume. The add then has to create the path and place it by the module's
    // volume id.
    native.Target += 40;
    std::memcpy(config->pathId.Id, &native, sizeof native);
    ASSERT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get()), VYRE_OK);
    MpDevice* added = MpFindPath(&config->pathId);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->vol, vol);
    EXPECT_EQ(added->native, nullptr);
    EXPECT_EQ(PathCount(vol), paths + 1);
    ASSERT_EQ(Mpap(MP_IOCMD_REMOVE_PATH, config.get()), VYRE_OK);
    // A path that exists by configuration alone disappears with its removal, unlike the discovered
    // path above.
    EXPECT_EQ(MpFindPath(&config->pathId), nullptr);

    std::memcpy(config->inquiry + 8, "OTHER   ", 8);
    EXPECT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get()), VYRE_BAD_ARGUMENT) << "no module claims it";
    // Starts from a fresh record, so the vendor changed above plays no part and the kind is the
    // one wrong field.
    config = ConfigOf(path);
    config->pathId.Kind = 5;
    EXPECT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get()), VYRE_BAD_ARGUMENT);
    // The kind is still wrong here, yet the answer is about the size: the length is checked before
    // the contents.
    EXPECT_EQ(Mpap(MP_IOCMD_ADD_PATH, config.get(), sizeof *config - 1), VYRE_BAD_SIZE);
}

TEST_F(MpapIocmdCoreTest, CommandFortyOneEndsWithFortyTwo) {
    u32 word = 0;
    // Both commands take no buffer. The size is checked before the wait begins, or this call would
    // block the test with nobody to signal it.
    EXPECT_EQ(Mpap(MP_IOCMD_WAIT_CONFIG_CHANGE, &word, sizeof word), VYRE_BAD_SIZE);
    EXPECT_EQ(Mpap(MP_IOCMD_SIGNAL_CONFIG_CHANGE, &word, sizeof word), VYRE_BAD_SIZE);
    std::atomic<bool> done{false};
    std::atomic<u32> status{~0u};
    // The wait blocks its caller until a signal arrives, so it needs a thread of its own while
    // this one sends the signals.
    std::thread waiter([&] {
        status = Mpap(MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0);
        // Set after the status, so once the loop below sees it the status has been stored.
        done = true;
    });
    // The waiter may not be asleep yet, and a wake-up remembers nothing: signal until it ends.
    while (!done) {
        // A signal that finds nobody waiting also succeeds, which is what allows it to be
        // repeated.
        EXPECT_EQ(Mpap(MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0), VYRE_OK);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(status, VYRE_OK);
}

}  // namespace
