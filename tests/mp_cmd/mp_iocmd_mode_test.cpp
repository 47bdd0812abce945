// Mp's mode commands end to end: a volume's mode with its logging event and the policy-7 active
// pair, a path's standby flag, the volume-dead mark, the extension's settings, an array port's
// limit and the log mask. A refused command changes nothing.
#include <cstring>
#include <functional>

#include "mp_cmd_support.h"

using namespace mp;

namespace {

// Adds helpers that build an acceptable volume mode request, count active paths and read the
// extension's settings through the command.
class MpIocmdModeTest : public MpCmdTest {
protected:
    // Starts from the volume's present id and mode with the reserved fields at zero, so a test
    // changes just the fields it is about.
    static std::unique_ptr<MpSetVolMode> VolModeOf(const MpVol* vol) {
        auto buffer = Zeroed<MpSetVolMode>();
        buffer->volId = vol->deviceId;
        buffer->mode = vol->mode;
        return buffer;
    }
    // Summing the flags gives a count because an active path is marked with 1 and an inactive one
    // with 0.
    static u32 ActivePaths(const MpVol* vol) {
        u32 active = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            active += path->active;
        }
        return active;
    }
    // Uses EXPECT because the ASSERT macros cannot return from a function with a result. If the
    // command fails, the caller gets whatever the zeroed record then holds.
    static MpExtMode GetExtMode() {
        MpExtMode mode{};
        EXPECT_EQ(Mp(MP_IOCMD_GET_EXT_MODE, &mode), (u32)VYRE_OK);
        return mode;
    }
};

TEST_F(MpIocmdModeTest, AVolumeModeOutOfRangeIsRefusedAndChangesNothing) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 1));
    const MpVolMode before = vol->mode;
    // The positions in the names count from the start of the request, where mode begins at 64:
    // reserved16 is the word at 64 + 16 = 80, flag24 is at 88, and reserved32[31] is byte 64 + 32
    // + 31 = 127. The policy 0xFFFFFFFF is -1 when read as signed, which an upper bound on a
    // signed value would let through.
    const std::pair<const char*, std::function<void(MpSetVolMode*)>> cases[] = {
        {"policy 9", [](MpSetVolMode* b) { b->mode.policy = MP_POLICY_COUNT; }},
        {"negative policy", [](MpSetVolMode* b) { b->mode.policy = 0xFFFFFFFF; }},
        {"word at 80", [](MpSetVolMode* b) { b->mode.reserved16 = 1; }},
        {"priority 1001", [](MpSetVolMode* b) { b->mode.priority = 1001; }},
        {"word at 88 is 2", [](MpSetVolMode* b) { b->mode.flag24 = 2; }},
        {"byte 127", [](MpSetVolMode* b) { b->mode.reserved32[31] = 1; }},
        {"reserved at 128", [](MpSetVolMode* b) { b->reserved128 = 1; }},
        {"reserved at 136", [](MpSetVolMode* b) { b->reserved136 = 1; }},
    };
    for (const auto& [what, spoil] : cases) {
        // A new request for each case keeps an earlier spoiled field from causing a later refusal.
        // The spoiler runs last because two of the cases overwrite the policy set here.
        auto buffer = VolModeOf(vol);
        buffer->mode.policy = MP_POLICY_ROUND_ROBIN;
        buffer->mode.logFlags = 0;
        spoil(buffer.get());
        EXPECT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_BAD_ARGUMENT) << what;
        EXPECT_EQ(std::memcmp(&vol->mode, &before, sizeof before), 0) << what;
    }
    auto unknown = VolModeOf(vol);
    // One flipped bit gives an id that matches no volume, while the mode stays valid, so the
    // refusal comes from the lookup.
    unknown->volId.Id[7] ^= 0x80;
    EXPECT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, unknown.get()), (u32)VYRE_NO_SUCH_VOLUME);
    // Covers all the refusals above: none of them may have logged a change of the logging flags.
    EXPECT_TRUE(EventsWithId(MP_MSG_LOGGING_CHANGED).empty());
}

TEST_F(MpIocmdModeTest, PolicySevenPicksTheActivePairAndAnotherPolicyMakesEveryPathActive) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 2));
    ASSERT_EQ(ActivePaths(vol), 4u);
    auto buffer = VolModeOf(vol);
    buffer->mode.policy = MP_POLICY_ACTIVE_PAIR;
    ASSERT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_OK);
    // The policy leaves two of the four paths active, and the bus chosen for the pair is
    // remembered in the extension, where -1 means that no choice is held.
    EXPECT_EQ(ActivePaths(vol), 2u);
    EXPECT_NE(MpExt.basicFailoverBus, -1);

    buffer->mode.policy = MP_POLICY_ADAPTIVE;
    ASSERT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_OK);
    EXPECT_EQ(ActivePaths(vol), 4u);
    EXPECT_EQ(MpExt.basicFailoverBus, -1) << "the remembered choice is forgotten";
}

TEST_F(MpIocmdModeTest, APathIsPutOnStandbyAndBack) {
    const size_t i = MpE2ePath(1, 1, 0);
    MpPathMode mode{};
    mode.userDev = PathUserDev(i);
    // The flag is normalised: 7 is sent and 1 is stored.
    mode.standby = 7;
    mode.unused8 = 0xFFFFFFFF;  // not looked at
    ASSERT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_OK);
    EXPECT_EQ(PathOf(i)->standby, 1u);

    mode.standby = 0;
    // The request would clear the flag, but its reserved byte is set. The flag staying at 1 shows
    // that the check comes before the write.
    mode.reserved12[31] = 1;
    EXPECT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(PathOf(i)->standby, 1u);
    mode.reserved12[31] = 0;
    ASSERT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_OK);
    EXPECT_EQ(PathOf(i)->standby, 0u);

    mode.userDev = kMpCmdUnknownUserDev;
    EXPECT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_BAD_ARGUMENT);
    // This number belongs to a device that exists but is not a path of Mp, hence a different
    // status than for the unknown number.
    mode.userDev = PathUserDev(MpE2ePath(1, 1, kMpE2eForeignLun));
    EXPECT_EQ(Mp(MP_IOCMD_SET_PATH_MODE, &mode), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpIocmdModeTest, ResurrectionClearsTheVolumeDeadMark) {
    MpVol* vol = VolOf(MpE2ePath(0, 1, 3));
    // The mark is set by hand; no I/O has to fail for it.
    vol->dead = 1;
    MpResurrectVol buffer{};
    buffer.volId = vol->deviceId;
    buffer.reserved72 = 1;
    EXPECT_EQ(Mp(MP_IOCMD_RESURRECT_VOL, &buffer), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(vol->dead, 1u);
    buffer.reserved72 = 0;
    ASSERT_EQ(Mp(MP_IOCMD_RESURRECT_VOL, &buffer), (u32)VYRE_OK);
    EXPECT_EQ(vol->dead, 0u);
    buffer.volId.Id[0] ^= 1;
    EXPECT_EQ(Mp(MP_IOCMD_RESURRECT_VOL, &buffer), (u32)VYRE_NO_SUCH_VOLUME);
}

TEST_F(MpIocmdModeTest, AnExtensionModeOutOfRangeIsRefusedAndTheLimitsAreAccepted) {
    const MpExtMode before = MpExt.mode;
    // Most cases lie one step past a limit that the second half of the test accepts: 2001 against
    // 2000, 1000001 against 1000000, policy 9 against 8. The reserved positions follow from the
    // offsets: reserved128[1] is the word at 132 and reserved136[11] is byte 147.
    const std::pair<const char*, std::function<void(MpExtMode*)>> refused[] = {
        {"periodic 0", [](MpExtMode* m) { m->periodicInterval = 0; }},
        {"periodic 2001", [](MpExtMode* m) { m->periodicInterval = 2001; }},
        {"deferred 1000001", [](MpExtMode* m) { m->deferredRetestInterval = 1000001; }},
        {"dead 1000001", [](MpExtMode* m) { m->deadRetestInterval = 1000001; }},
        {"live 1000001", [](MpExtMode* m) { m->liveRetestInterval = 1000001; }},
        {"policy 9", [](MpExtMode* m) { m->defaultPolicy = 9; }},
        {"policy -1", [](MpExtMode* m) { m->defaultPolicy = -1; }},
        {"reserved at 132", [](MpExtMode* m) { m->reserved128[1] = 1; }},
        {"byte 147", [](MpExtMode* m) { m->reserved136[11] = 1; }},
    };
    for (const auto& [what, spoil] : refused) {
        MpExtMode mode = GetExtMode();
        // The accepted request below also carries a zero key, so the key is not what gets these
        // requests refused.
        mode.reserveKey = 0;
        spoil(&mode);
        EXPECT_EQ(Mp(MP_IOCMD_SET_EXT_MODE, &mode), (u32)VYRE_BAD_ARGUMENT) << what;
        EXPECT_EQ(std::memcmp(&MpExt.mode, &before, sizeof before), 0) << what;
    }

    MpExtMode mode = GetExtMode();
    mode.reserveKey = 0;
    mode.periodicInterval = 2000;
    mode.deferredRetestInterval = 1000000;
    mode.deadRetestInterval = 1000000;
    mode.liveRetestInterval = 1000000;
    // Sent as 4 to show that the flag comes back as 1.
    mode.noLivePathTests = 4;
    mode.tagPinningOff = 1;
    mode.stickyCoefficient = 12;
    mode.defaultPolicy = MP_POLICY_8;
    mode.unused92 = 0xFFFF;  // not looked at
    ASSERT_EQ(Mp(MP_IOCMD_SET_EXT_MODE, &mode), (u32)VYRE_OK);
    MpExtMode after = GetExtMode();
    EXPECT_EQ(after.reserveKey, 0u);
    EXPECT_EQ(after.periodicInterval, 2000u);
    EXPECT_EQ(after.deferredRetestInterval, 1000000u);
    EXPECT_EQ(after.deadRetestInterval, 1000000u);
    EXPECT_EQ(after.liveRetestInterval, 1000000u);
    EXPECT_EQ(after.noLivePathTests, 1u) << "flags are kept as 0/1";
    EXPECT_EQ(after.tagPinningOff, 1u);
    EXPECT_EQ(after.stickyCoefficient, 12);
    EXPECT_EQ(after.defaultPolicy, (i32)MP_POLICY_8);
    EXPECT_NE(VolOf(MpE2ePath(0, 0, 0))->reserveKey, 0u) << "a volume keeps the key it was made with";
}

TEST_F(MpIocmdModeTest, AnArrayPortsLimitIsReportedAndSet) {
    MpPort* port = PathOf(MpE2ePath(0, 1, 0))->port;
    MpPortLimit limit{};
    // The port is looked up by its key, not by a user device number, so the key is copied from a
    // port that a live path uses.
    std::memcpy(limit.key, port->key, sizeof limit.key);
    ASSERT_EQ(Mp(MP_IOCMD_GET_PORT_LIMIT, &limit), (u32)VYRE_OK);
    EXPECT_EQ(limit.limit, 256u);

    limit.limit = 0;
    EXPECT_EQ(Mp(MP_IOCMD_SET_PORT_LIMIT, &limit), (u32)VYRE_BAD_ARGUMENT);
    limit.limit = 17;
    ASSERT_EQ(Mp(MP_IOCMD_SET_PORT_LIMIT, &limit), (u32)VYRE_OK);
    EXPECT_EQ(port->limit, 17u);
    // Cleared first, so the 17 read back must come from the command and not from the earlier
    // request.
    limit.limit = 0;
    ASSERT_EQ(Mp(MP_IOCMD_GET_PORT_LIMIT, &limit), (u32)VYRE_OK);
    EXPECT_EQ(limit.limit, 17u);

    limit.key[0] ^= 0xFF;
    EXPECT_EQ(Mp(MP_IOCMD_GET_PORT_LIMIT, &limit), (u32)VYRE_NO_SUCH_PATH);
    // 5 is an acceptable limit, so this refusal comes from the altered key.
    limit.limit = 5;
    EXPECT_EQ(Mp(MP_IOCMD_SET_PORT_LIMIT, &limit), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpIocmdModeTest, TheLogMaskIsSetAndReported) {
    // The mask is global to the process; it is saved here and put back at the end so that later
    // tests log as before.
    const u32 before = MpLogMask;
    u32 mask = 0x12345678;
    ASSERT_EQ(Mp(MP_IOCMD_SET_LOG_MASK, &mask), (u32)VYRE_OK);
    u32 reported = 0;
    ASSERT_EQ(Mp(MP_IOCMD_GET_LOG_MASK, &reported), (u32)VYRE_OK);
    EXPECT_EQ(reported, 0x12345678u);
    ASSERT_EQ(Mp(MP_IOCMD_SET_LOG_MASK, const_cast<u32*>(&before)), (u32)VYRE_OK);
}

}  // namespace
