// Mp's commands as a user program sends them: through the management library's core transport
// and the control channel of the machine, with user origin, the records copied over the wire and
// a directed command's data reached in this process's memory while the command runs.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "mp_channel_support.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

TEST_F(MpChannelCmdTest, TheVolumeLookupsAgreeAndRefuseWhatTheyDoNotFind) {
    MpVol* vol = VolOf(MpE2ePath(0, 1, 1));
    auto byId = Zeroed<MpGetVolInfo>();
    // Only the id at offset 32 names the volume.
    std::memcpy(byId->volId.Id, &vol->volId, sizeof vol->volId);
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), (u32)VYRE_OK);

    auto byInstance = Zeroed<MpVolInfoFromInstance>();
    byInstance->instance = vol->instance;
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), (u32)VYRE_OK);
    auto byDevice = Zeroed<MpVolInfo>();
    byDevice->userDev = VolumeUserDev(vol);
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO, byDevice.get()), (u32)VYRE_OK);
    for (const MpVolInfo* info : {&byInstance->info, byDevice.get()}) {
        EXPECT_EQ(std::memcmp(&info->deviceId, &byId->info.deviceId, sizeof info->deviceId), 0);
        EXPECT_EQ(info->pathCount, byId->info.pathCount);
        EXPECT_EQ(info->userDev, byId->info.userDev);
        EXPECT_EQ(std::memcmp(info->paths, byId->info.paths, info->pathCount * sizeof(MpPathInfo)), 0);
    }

    byInstance->instance = MpExt.volCounter;
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), MP_IOCMD_INSTANCE_TOO_BIG);
    byId->volId.Id[0] ^= 0xFF;
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), (u32)VYRE_NO_SUCH_VOLUME);
    // Command 7 knows exported volume devices only.
    byDevice->userDev = PathUserDev(MpE2ePath(0, 1, 1));
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO, byDevice.get()), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpChannelCmdTest, TheLogMaskIsReportedAndCommandFortyOneWaitsForFortyTwo) {
    u32 mask = 0;
    ASSERT_EQ(Mp(MP_IOCMD_GET_LOG_MASK, &mask), (u32)VYRE_OK);
    EXPECT_EQ(mask, MpLogMask);

    std::atomic<bool> done{false};
    std::atomic<u32> status{~0u};
    std::thread waiter([&] {
        status = Mp(MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0);
        done = true;
    });
    // The waiter may not be asleep yet, and a wake-up remembers nothing: signal until it ends.
    while (!done) {
        EXPECT_EQ(Mp(MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0), (u32)VYRE_OK);
        std::this_thread::yield();
    }
    waiter.join();
    EXPECT_EQ(status, (u32)VYRE_OK);
}

TEST_F(MpChannelCmdTest, TheExtensionModeReportsTheSettingsAfterStart) {
    MpExtMode mode{};
    std::memset(mode.lamName, 'x', sizeof mode.lamName);
    mode.lamApply = 9;
    mode.unused92 = 5;
    mode.reserved128[1] = 3;
    ASSERT_EQ(Mp(MP_IOCMD_GET_EXT_MODE, &mode), (u32)VYRE_OK);
    EXPECT_EQ(mode.reserveKey, MpExt.mode.reserveKey);
    EXPECT_EQ(mode.periodicInterval, 10u);
    EXPECT_EQ(mode.deadRetestInterval, 600u);
    EXPECT_EQ(mode.liveRetestInterval, 3600u);
    EXPECT_EQ(mode.proactiveDeathOff, 1u);
    EXPECT_EQ(mode.stickyCoefficient, -1);
    EXPECT_EQ(mode.defaultPolicy, 0);
    EXPECT_EQ(mode.unused92, 0u);
    EXPECT_EQ(mode.reserved128[1], 0u);
    EXPECT_EQ(mode.lamName[0], 'x') << "the array-module fields are not Mp's";
    EXPECT_EQ(mode.lamApply, 9u);

    mode.reserved136[11] = 1;
    EXPECT_EQ(Mp(MP_IOCMD_GET_EXT_MODE, &mode), (u32)VYRE_BAD_ARGUMENT);
}

TEST_F(MpChannelCmdTest, AVolumeModeIsStoredAndALoggingChangeIsRaisedOnce) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 1));
    auto buffer = Zeroed<MpSetVolMode>();
    buffer->volId = vol->deviceId;
    buffer->mode = vol->mode;
    buffer->mode.KVOZQIE = 5;
    buffer->mode.NAIAPD = 0;
    buffer->mode.APDENZQI = 0x100;
    buffer->mode.policy = MP_POLICY_LEAST_BLOCKS;
    buffer->mode.priority = 1000;
    buffer->mode.flag24 = 1;
    buffer->mode.logFlags = MP_VOL_LOG_ERROR | MP_VOL_LOG_INFO;
    ASSERT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_OK);
    EXPECT_EQ(vol->mode.KVOZQIE, 1u) << "flags are kept as 0/1";
    EXPECT_EQ(vol->mode.APDENZQI, 1u);
    EXPECT_EQ(vol->mode.NAIAPD, 0u);
    EXPECT_EQ(vol->mode.policy, (u32)MP_POLICY_LEAST_BLOCKS);
    EXPECT_EQ(vol->mode.priority, 1000u);
    EXPECT_EQ(vol->mode.flag24, 1u);
    EXPECT_EQ(vol->mode.logFlags, (u32)(MP_VOL_LOG_ERROR | MP_VOL_LOG_INFO));

    std::vector<TorvEventEntry> events = EventsWithId(MP_MSG_LOGGING_CHANGED);
    ASSERT_EQ(events.size(), 1u);
    char name[MP_VOL_TEXT_SIZE];
    MpForkHooks.pMpVolText(vol, name);
    EXPECT_EQ(events[0].Strings, (std::vector<std::string>{name, "On", "Off", "On"}));

    // The same logging flags again: no second event.
    ASSERT_EQ(Mp(MP_IOCMD_SET_VOL_MODE, buffer.get()), (u32)VYRE_OK);
    EXPECT_EQ(EventsWithId(MP_MSG_LOGGING_CHANGED).size(), 1u);
}

TEST_F(MpChannelCmdTest, AnInquiryReadsIntoTheSendersBuffer) {
    const size_t i = MpE2ePath(0, 1, 0);
    u8 data[96] = {};
    auto io = DirectedCommand(i, {0x12, 0, 0, 0, sizeof data, 0});
    io->dataLength = sizeof data;
    io->dataAddress = reinterpret_cast<uintptr_t>(data);
    io->direction = 1;
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_OK);
    EXPECT_EQ(io->validMask, 14u);
    EXPECT_EQ(io->cmdStatus, (u32)TORV_CMD_COMPLETED);
    EXPECT_EQ(io->scsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(io->bytesTransferred, sizeof data);
    EXPECT_EQ(std::memcmp(data + 8, PathOf(i)->inquiry + 8, 24), 0) << "vendor and product as the path knows them";
    EXPECT_EQ(PathOf(i)->holds, 0u);
}

// A time-out below a second is 0 seconds: the base's default applies, neither one second nor
// 999. The array never answers; the command ends when its time-out passes on the clock.
TEST_F(MpChannelCmdTest, ATimeOutBelowASecondLeavesTheBasesDefault) {
    const size_t i = MpE2ePath(1, 0, 2);
    const u64 rule = FaultNextTestUnitReady(i, SIM_FAULT_HANG);
    auto io = DirectedCommand(i, {0x00, 0, 0, 0, 0, 0});
    io->timeoutMs = 999;
    std::atomic<bool> returned{false};
    std::atomic<u32> status{~0u};
    const u32 armed = TorvClockArmedTimers();
    std::thread sender([&] {
        status = Mp(MP_IOCMD_DIRECTED_IO, io.get());
        returned = true;
    });
    // The array took the command and the base armed its time-out: the clock moves only then.
    while (SimFaultRemaining(Net(), rule) != -1 || TorvClockArmedTimers() <= armed) {
        std::this_thread::yield();
    }
    TorvBaseWaitIdle();
    // The command ends at the default. The answer takes its way back in real time, which a loaded
    // machine can stretch: from the default on, each step waits long for it.
    u32 seconds = 0;
    while (!returned && seconds <= TORV_DEFAULT_CMD_TIMEOUT_SECONDS + 1) {
        TorvClockAdvance(1000000000ull);
        seconds++;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (seconds >= TORV_DEFAULT_CMD_TIMEOUT_SECONDS && !returned && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    if (!returned) {
        TorvClockAdvance(1000ull * 1000000000ull);  // a time-out of 999 seconds
    }
    sender.join();
    EXPECT_GE(seconds, TORV_DEFAULT_CMD_TIMEOUT_SECONDS);
    EXPECT_LE(seconds, TORV_DEFAULT_CMD_TIMEOUT_SECONDS + 1);
    EXPECT_EQ(status, (u32)VYRE_OK);
    EXPECT_EQ(io->validMask, 2u);
    EXPECT_EQ(io->cmdStatus, (u32)TORV_CMD_TIMEOUT);
}

// CHECK CONDITION without sense data: the sense length is valid and 0, no sense is reported.
TEST_F(MpChannelCmdTest, ACheckConditionWithoutSenseReportsASenseLengthOfZero) {
    const size_t i = MpE2ePath(0, 0, 1);
    FaultNextTestUnitReady(i, SIM_FAULT_CHECK_CONDITION_NO_SENSE);
    auto io = DirectedCommand(i, {0x00, 0, 0, 0, 0, 0});
    io->senseLength = 0xEE;
    io->sense[0] = 0x5A;
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_OK);
    EXPECT_EQ(io->validMask, 30u);
    EXPECT_EQ(io->cmdStatus, (u32)TORV_CMD_COMPLETED);
    EXPECT_EQ(io->scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(io->senseLength, 0u);
    EXPECT_EQ(io->sense[0], 0x5A) << "no sense written";
}

// Pages below 4 GiB, as a 32-bit sender's buffers are: one writable, one read-only, one without
// access.
struct LowPages {
    LowPages() {
        page = static_cast<u32>(::sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        EXPECT_NE(p, MAP_FAILED);
        base = static_cast<u8*>(p);
        std::memset(base + page, 0x77, page);
        EXPECT_EQ(mprotect(ReadOnly(), page, PROT_READ), 0);
        EXPECT_EQ(mprotect(NoAccess(), page, PROT_NONE), 0);
    }
    ~LowPages() { munmap(base, 3 * page); }
    u8* Writable() const { return base; }
    u8* ReadOnly() const { return base + page; }
    u8* NoAccess() const { return base + 2 * page; }
    u32 page = 0;
    u8* base = nullptr;
};

TEST_F(MpChannelCmdTest, DirectedDataMovesThroughTheSendersMemoryInBothForms) {
    LowPages pages;
    for (bool form32 : {false, true}) {
        const u32 lba = form32 ? 9 : 8;
        u8* block = pages.Writable();
        for (u32 b = 0; b < kMpCmdBlock; ++b) {
            block[b] = static_cast<u8>(b + lba);
        }
        const std::vector<u8> written(block, block + kMpCmdBlock);
        BlockIo out = SendOneBlock(MpE2ePath(0, 0, 3), true, lba, block, form32);
        EXPECT_EQ(out.status, (u32)VYRE_OK) << form32;
        EXPECT_EQ(out.validMask, 14u) << form32;
        std::memset(block, 0, kMpCmdBlock);
        BlockIo in = SendOneBlock(MpE2ePath(1, 1, 3), false, lba, block, form32);
        EXPECT_EQ(in.status, (u32)VYRE_OK) << form32;
        EXPECT_EQ(std::vector<u8>(block, block + kMpCmdBlock), written) << "read back over another path, form32 " << form32;
        EXPECT_EQ(in.address, reinterpret_cast<uintptr_t>(block)) << "the address comes back as sent";
    }
}

TEST_F(MpChannelCmdTest, ASendersBufferThatCannotBeReadOrWrittenFailsTheCopyInBothForms) {
    LowPages pages;
    const size_t i = MpE2ePath(0, 1, 2);
    struct Case {
        const char* what;
        bool write;
        u8* buffer;
        u32 status;
        u32 validMask;  // the outcome is in the record when only the copy-out failed
    };
    const Case cases[] = {
        {"data out from a page without access", true, pages.NoAccess(), VYRE_COPYIN_FAILED, 0},
        {"data in to a page without access", false, pages.NoAccess(), VYRE_COPYOUT_FAILED, 14},
        {"data in to a read-only page", false, pages.ReadOnly(), VYRE_COPYOUT_FAILED, 14},
        {"data out running into a page without access", true, pages.NoAccess() - 8, VYRE_COPYIN_FAILED, 0},
        {"data out from a read-only page", true, pages.ReadOnly(), VYRE_OK, 14},
    };
    for (bool form32 : {false, true}) {
        for (const Case& c : cases) {
            BlockIo io = SendOneBlock(i, c.write, 5, c.buffer, form32);
            EXPECT_EQ(io.status, c.status) << c.what << ", form32 " << form32;
            EXPECT_EQ(io.validMask, c.validMask) << c.what << ", form32 " << form32;
            EXPECT_EQ(PathOf(i)->holds, 0u) << c.what;
        }
    }
    EXPECT_EQ(pages.ReadOnly()[0], 0x77);
    u32 mask = 0;
    EXPECT_EQ(Mp(MP_IOCMD_GET_LOG_MASK, &mask), (u32)VYRE_OK) << "the channel goes on";
}

}  // namespace
