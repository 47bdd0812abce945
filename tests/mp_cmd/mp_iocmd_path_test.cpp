// Mp's path commands end to end: a path tested at once by command 8, keeping or clearing its dead
// count, and refused while it stays dead.
#include <cstring>

#include "mp_cmd_support.h"

using namespace mp;

namespace {

class MpIocmdPathTest : public MpCmdTest {
protected:
    // The ASSERT leaves this helper alone, not the calling test, which goes on after the failure
    // is recorded.
    static void SetLink(size_t path, int up) { ASSERT_EQ(SimSetLink(Net(), PathScope(path), up), 0); }
    // Waits until the base is idle after the command, so the path's dead flag, count and holds
    // have settled before the test reads them.
    static u32 Restore(size_t path, u32 keepDeadCount) {
        MpRestorePath buffer{PathUserDev(path), keepDeadCount, 0};
        u32 status = Mp(MP_IOCMD_RESTORE_PATH, &buffer);
        TorvBaseWaitIdle();
        return status;
    }
};

// The dead count goes from 0 to 1 when the test fails on the cut link, stays at 1 when the restore
// asks to keep it, and returns to 0 with the last restore.
TEST_F(MpIocmdPathTest, ARestoreTestsThePathAndClearsItsDeadCountUnlessAskedToKeepIt) {
    const size_t i = MpE2ePath(1, 0, 2);
    MpDevice* path = PathOf(i);
    SetLink(i, 0);
    EXPECT_EQ(Restore(i, 0), (u32)VYRE_PATH_DEAD);
    EXPECT_EQ(path->dead, 1u);
    EXPECT_EQ(path->deadCount, 1u) << "a path that stays dead keeps its count";
    // The command must let go of the path on failure too; a hold left behind would keep the path
    // busy.
    EXPECT_EQ(path->holds, 0u);

    SetLink(i, 1);
    EXPECT_EQ(Restore(i, 1), (u32)VYRE_OK);
    EXPECT_EQ(path->dead, 0u);
    EXPECT_EQ(path->deadCount, 1u);
    // The path is already alive here: restoring it again is accepted and clears the count.
    EXPECT_EQ(Restore(i, 0), (u32)VYRE_OK);
    EXPECT_EQ(path->deadCount, 0u);
    EXPECT_EQ(path->holds, 0u);
}

TEST_F(MpIocmdPathTest, ARestoreOfAnUnknownOrForeignDeviceIsRefused) {
    MpRestorePath buffer{kMpCmdUnknownUserDev, 0, 0};
    EXPECT_EQ(Mp(MP_IOCMD_RESTORE_PATH, &buffer), (u32)VYRE_BAD_ARGUMENT);
    // The device is now a valid path, which leaves the reserved word as the reason for the
    // refusal.
    buffer.userDev = PathUserDev(MpE2ePath(0, 0, 0));
    buffer.reserved8 = 1;
    EXPECT_EQ(Mp(MP_IOCMD_RESTORE_PATH, &buffer), (u32)VYRE_BAD_ARGUMENT);
    buffer.userDev = PathUserDev(MpE2ePath(0, 0, kMpE2eVcmdbLun));
    buffer.reserved8 = 0;
    EXPECT_EQ(Mp(MP_IOCMD_RESTORE_PATH, &buffer), (u32)VYRE_NO_SUCH_PATH);
}

}  // namespace

namespace {

class MpIocmdConfigTest : public MpCmdTest {
protected:
    // The buffer of commands 20 and 21 for a recognised path, as the library builds it.
    static std::unique_ptr<MpPathConfig> ConfigOf(const mp::MpDevice* path) {
        // The INQUIRY data is the copy kept from the path's addition, since it has to identify the
        // volume. The rest of the zeroed buffer stays zero.
        auto buffer = Zeroed<MpPathConfig>();
        buffer->pathId = path->deviceId;
        std::memcpy(buffer->inquiry, path->addInquiry, sizeof path->addInquiry);
        return buffer;
    }
};

// The configured flag goes from 0 to 1 and back. Repeating either command finds the flag already
// in the wanted state and is refused with a status of its own.
TEST_F(MpIocmdConfigTest, AKnownPathIsConfiguredOnceAndThenNoLonger) {
    mp::MpDevice* path = PathOf(MpE2ePath(0, 1, 2));
    auto buffer = ConfigOf(path);
    EXPECT_EQ(Mp(MP_IOCMD_ADD_PATH, buffer.get()), (u32)VYRE_OK);
    EXPECT_EQ(path->configured, 1u);
    EXPECT_EQ(Mp(MP_IOCMD_ADD_PATH, buffer.get()), (u32)VYRE_PATH_ALREADY_IN_VOLUME);
    EXPECT_EQ(Mp(MP_IOCMD_REMOVE_PATH, buffer.get()), (u32)VYRE_OK);
    EXPECT_EQ(path->configured, 0u);
    EXPECT_EQ(FindPathRecord(MpE2ePath(0, 1, 2)), path) << "its device is present: the path stays";
    EXPECT_EQ(Mp(MP_IOCMD_REMOVE_PATH, buffer.get()), (u32)VYRE_PATH_NOT_IN_VOLUME);
}

TEST_F(MpIocmdConfigTest, AnUnknownPathIsAddedWithoutADeviceAndDeletedByTheRemoval) {
    // A real path serves as the model: its INQUIRY data names an existing volume, and changing the
    // bus alone makes the path id unknown.
    mp::MpDevice* model = PathOf(MpE2ePath(1, 1, 1));
    mp::MpVol* vol = model->vol;
    const u32 refs = vol->refs;
    auto buffer = ConfigOf(model);
    UlkNativeId id;
    std::memcpy(&id, buffer->pathId.Id, sizeof id);
    id.Bus = 9;  // a host bus with no device on it
    std::memcpy(buffer->pathId.Id, &id, sizeof id);

    ASSERT_EQ(Mp(MP_IOCMD_ADD_PATH, buffer.get()), (u32)VYRE_OK);
    // The semaphore is held for the lookup in the path list and given back before the ASSERT,
    // whose early return would otherwise leave it taken.
    TorvGetSema(&mp::MpExt.MpSema);
    mp::MpDevice* added = mp::MpFindPath(&buffer->pathId);
    TorvPutSema(&mp::MpExt.MpSema);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->vol, vol);
    EXPECT_EQ(added->native, nullptr);
    EXPECT_EQ(added->configured, 1u);
    EXPECT_EQ(added->dead, 1u) << "never tested";
    // The added path takes one reference on its volume, and its deletion below gives it back.
    EXPECT_EQ(vol->refs, refs + 1);

    // Its INQUIRY data must name the volume the path is in.
    auto other = ConfigOf(PathOf(MpE2ePath(1, 1, 0)));
    other->pathId = buffer->pathId;
    EXPECT_EQ(Mp(MP_IOCMD_REMOVE_PATH, other.get()), (u32)VYRE_BAD_ARGUMENT);
    // Without a device the record is deleted and not just marked unconfigured, so added must not
    // be used after this.
    EXPECT_EQ(Mp(MP_IOCMD_REMOVE_PATH, buffer.get()), (u32)VYRE_OK);
    TorvGetSema(&mp::MpExt.MpSema);
    EXPECT_EQ(mp::MpFindPath(&buffer->pathId), nullptr);
    TorvPutSema(&mp::MpExt.MpSema);
    EXPECT_EQ(vol->refs, refs);
    // The record is gone, so the answer differs from the VYRE_PATH_NOT_IN_VOLUME that a path still
    // present but unconfigured gets.
    EXPECT_EQ(Mp(MP_IOCMD_REMOVE_PATH, buffer.get()), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpIocmdConfigTest, APathConfigurationThatNamesNoPathOrVolumeIsRefused) {
    mp::MpDevice* path = PathOf(MpE2ePath(0, 0, 3));
    // Byte 4 of INQUIRY data counts the bytes that follow it: 250 means 5 + 250 = 255 bytes in all
    // and is accepted below, while 251 would make 256.
    const std::pair<const char*, void (*)(MpPathConfig*)> cases[] = {
        {"format 2", [](MpPathConfig* b) { b->pathId.Format = 2; }},
        {"kind 2", [](MpPathConfig* b) { b->pathId.Kind = ULK_DEVID_CORV_VOLUME; }},
        {"additional length 251", [](MpPathConfig* b) { b->inquiry[4] = 251; }},
        {"no volume id", [](MpPathConfig* b) { std::memset(b->inquiry, 0, sizeof b->inquiry); }},
    };
    for (const auto& [what, spoil] : cases) {
        auto buffer = ConfigOf(path);
        spoil(buffer.get());
        EXPECT_EQ(Mp(MP_IOCMD_ADD_PATH, buffer.get()), (u32)VYRE_BAD_ARGUMENT) << what;
        EXPECT_EQ(path->configured, 0u) << what;
    }
    auto accepted = ConfigOf(path);
    accepted->inquiry[4] = 250;
    EXPECT_EQ(Mp(MP_IOCMD_ADD_PATH, accepted.get()), (u32)VYRE_OK);
}

}  // namespace
