// Mp's command switch and its information commands: the order of checks (length, then arguments,
// then the lookup), the numbers Mp does not answer, and the volume and path records as commands
// 1, 2, 3, 4 and 7 fill them.
#include <cstring>
#include <vector>

#include "mp_cmd_support.h"

using namespace mp;

namespace {

using MpIocmdInfoTest = MpCmdTest;

// The refusal must be VYRE_BAD_SIZE although the contents would be refused as well, which shows
// that the length is compared first. The buffer holds one byte more than the command's size, so
// the longer length still lies within real memory.
TEST_F(MpIocmdInfoTest, ALengthOneByteOffIsRefusedBeforeAnythingIsLookedAtByEveryCommand) {
    for (const MpCmdSize& c : kMpCmdSizes) {
        for (int delta : {-1, 1}) {
            // A command without a buffer has no shorter length: 0 - 1 would wrap to 0xFFFFFFFF as
            // a u32, so it is tried with length 1 alone.
            if (c.size == 0 && delta < 0) {
                continue;
            }
            // All bytes set: an unknown user device number, non-zero reserved fields.
            std::vector<u8> buffer(c.size + 1, 0xFF);
            // A command of 8 bytes is sent with lengths 7 and 9.
            u32 length = c.size + delta;
            EXPECT_EQ(Mp(c.cmd, buffer.data(), length), (u32)VYRE_BAD_SIZE) << "cmd " << c.cmd << " length " << length;
            EXPECT_EQ(buffer, std::vector<u8>(c.size + 1, 0xFF)) << "cmd " << c.cmd << " wrote into its buffer";
        }
    }
}

TEST_F(MpIocmdInfoTest, NumbersMpDoesNotAnswerAreNotRecognised) {
    u8 buffer[8] = {};
    for (u32 cmd : {0u, 9u, 10u, 14u, 16u, 17u, 18u, 19u, 23u, 40u, 43u, 60u, 61u, 62u, 63u, 64u, 70u, 71u, 259u,
                    260u, 261u, 262u, 263u, 264u}) {
        // The same numbers are sent with 8 bytes and with none. Both must give
        // VYRE_CMD_NOT_RECOGNIZED and not VYRE_BAD_SIZE, so the number is judged before the
        // length.
        EXPECT_EQ(Mp(cmd, buffer, sizeof buffer), (u32)VYRE_CMD_NOT_RECOGNIZED) << "cmd " << cmd;
        EXPECT_EQ(Mp(cmd, nullptr, 0), (u32)VYRE_CMD_NOT_RECOGNIZED) << "cmd " << cmd;
    }
}

TEST_F(MpIocmdInfoTest, BadArgumentsAreRefusedAndLeaveTheOutputAsSent) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 0));
    const u32 pathDev = PathUserDev(MpE2ePath(0, 0, 0));
    const u32 volumeDev = VolumeUserDev(vol);
    // One refused request. The offset splits the buffer into input, which starts as zeros, and
    // output, which starts as a fill pattern; commands 4 and 7 use one record for both, so their
    // offset is 0.
    struct Case {
        const char* what;
        u32 cmd;
        // A plain function pointer, so the lambdas in the table cannot capture anything. The live
        // volume and the user device numbers reach them as arguments instead.
        void (*spoil)(u8* buffer, u32 pathDev, u32 volumeDev, const MpVol* vol);
        u32 infoOffset;  // where the output record starts; it must stay as sent
    };
    const Case cases[] = {
        {"cmd 1 reserved word", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE,
         [](u8* b, u32, u32, const MpVol* v) {
             auto* r = reinterpret_cast<MpVolInfoFromInstance*>(b);
             // The instance belongs to a real volume, so the lookup would succeed and the reserved
             // word is what gets the request refused.
             r->instance = v->instance;
             r->reserved8 = 1;
         },
         offsetof(MpVolInfoFromInstance, info)},
        {"cmd 2 unknown user device", MP_IOCMD_GET_VOL_INFO_FROM_PATH,
         [](u8* b, u32, u32, const MpVol*) { reinterpret_cast<MpVolInfoFromPath*>(b)->userDev = kMpCmdUnknownUserDev; },
         offsetof(MpVolInfoFromPath, info)},
        {"cmd 2 reserved byte 11", MP_IOCMD_GET_VOL_INFO_FROM_PATH,
         [](u8* b, u32 p, u32, const MpVol*) {
             auto* r = reinterpret_cast<MpVolInfoFromPath*>(b);
             r->userDev = p;
             // The array starts at offset 4, so index 7 is byte 11, the last one before
             // unchecked12, which command 2 ignores.
             r->reserved4[7] = 1;
         },
         offsetof(MpVolInfoFromPath, info)},
        {"cmd 3 reserved at 64", MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID,
         [](u8* b, u32, u32, const MpVol* v) {
             auto* r = reinterpret_cast<MpGetVolInfo*>(b);
             r->volId = v->deviceId;
             r->reserved64 = 1;
         },
         offsetof(MpGetVolInfo, info)},
        {"cmd 3 reserved at 72", MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID,
         [](u8* b, u32, u32, const MpVol* v) {
             auto* r = reinterpret_cast<MpGetVolInfo*>(b);
             r->volId = v->deviceId;
             // Just the top bit of the 64-bit word is set; a check that looked at the low half
             // alone would miss it.
             r->reserved72 = 1ull << 63;
         },
         offsetof(MpGetVolInfo, info)},
        {"cmd 4 unknown user device", MP_IOCMD_GET_PATH_INFO,
         [](u8* b, u32, u32, const MpVol*) { reinterpret_cast<MpPathInfo*>(b)->userDev = kMpCmdUnknownUserDev; }, 0},
        {"cmd 7 unknown user device", MP_IOCMD_GET_VOL_INFO,
         [](u8* b, u32, u32, const MpVol*) { reinterpret_cast<MpVolInfo*>(b)->userDev = kMpCmdUnknownUserDev; }, 0},
        {"cmd 7 byte 255 set", MP_IOCMD_GET_VOL_INFO,
         [](u8* b, u32, u32 d, const MpVol*) {
             auto* r = reinterpret_cast<MpVolInfo*>(b);
             r->userDev = d;
             r->zero228[27] = 1;
         },
         0},
    };
    for (const Case& c : cases) {
        u32 size = MpCmdSizeOf(c.cmd);
        std::vector<u8> buffer(size, 0);
        // The fill has to come before the spoiler runs. In commands 4 and 7 the user device number
        // lies inside the filled area, and filling afterwards would overwrite it.
        std::memset(buffer.data() + c.infoOffset, 0xA5, size - c.infoOffset);
        c.spoil(buffer.data(), pathDev, volumeDev, vol);
        // The copy is taken after the spoiler, so the comparison covers the input fields as well
        // as the output record.
        std::vector<u8> sent = buffer;
        EXPECT_EQ(Mp(c.cmd, buffer.data(), size), (u32)VYRE_BAD_ARGUMENT) << c.what;
        EXPECT_EQ(buffer, sent) << c.what;
    }
}

// The request names one path, but the expected records start at the head of vol->paths and follow
// volNext, so the path asked about need not come first.
TEST_F(MpIocmdInfoTest, CommandTwoReportsThePathsVolumeInItsPathListOrder) {
    const size_t first = MpE2ePath(1, 1, 2);
    MpVol* vol = VolOf(first);
    auto buffer = Zeroed<MpVolInfoFromPath>();
    buffer->userDev = PathUserDev(first);
    buffer->unchecked12 = 0xDEADBEEF;  // not looked at
    // Non-zero bytes are put here so that the zeros found afterwards must have been written by the
    // command. In command 2 this record is output, so the bytes do not cause a refusal as they do
    // in command 7.
    std::memset(buffer->info.zero228, 0xEE, sizeof buffer->info.zero228);
    buffer->info.unused132 = 0x1234;
    ASSERT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_PATH, buffer.get()), (u32)VYRE_OK);

    const MpVolInfo& info = buffer->info;
    EXPECT_EQ(std::memcmp(&info.deviceId, &vol->deviceId, sizeof vol->deviceId), 0);
    EXPECT_EQ(std::memcmp(&info.volDeviceId, &vol->deviceId, sizeof vol->deviceId), 0);
    EXPECT_EQ(std::memcmp(&info.mode, &vol->mode, sizeof vol->mode), 0);
    EXPECT_EQ(info.userDev, VolumeUserDev(vol));
    EXPECT_EQ(info.unused132, 0x1234u) << "a field the command does not write keeps what was sent";
    // The division turns nanoseconds into milliseconds, so 5000000 is reported as 5. The
    // comparison expects the command's reading and this one to fall in the same millisecond.
    EXPECT_EQ(info.timeMs, UlkPlatformGetTime() / 1000000);
    for (u8 byte : info.zero228) {
        EXPECT_EQ(byte, 0);
    }
    u32 n = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext, n++) {
        // Stops the test before it reads a record beyond the count the command reported.
        ASSERT_LT(n, info.pathCount);
        const MpPathInfo& p = info.paths[n];
        TorvUserDevInfo* user = TorvDevToTorvUserDev(path->native);
        EXPECT_EQ(std::memcmp(&p.deviceId, &path->deviceId, sizeof p.deviceId), 0);
        EXPECT_EQ(p.userDev, user->UserDev);
        EXPECT_EQ(p.index, path->index);
        EXPECT_EQ(p.dead, path->dead);
        EXPECT_EQ(p.seenAlive, 1u);
        EXPECT_EQ(p.active, path->active);
        EXPECT_EQ(p.director, path->director);
        EXPECT_EQ(std::memcmp(p.inquiry, path->inquiry, sizeof path->inquiry), 0);
        EXPECT_EQ(std::memcmp(p.addInquiry, path->addInquiry, sizeof path->addInquiry), 0);
        UlkNativeId native;
        // The bus, target and LUN are packed in the bytes of the device id. They are copied out
        // because a byte array need not be aligned for the structure.
        std::memcpy(&native, path->deviceId.Id, sizeof native);
        EXPECT_EQ(p.bus, native.Bus);
        EXPECT_EQ(p.target, native.Target);
        EXPECT_EQ(p.lun, native.Lun);
        // With a path counter of 3 and 2 arrivals of the volume device, the first record shows 5,
        // while a later path with counter 3 shows 3.
        u32 counter = user->Counter + (n == 0 ? vol->volumeDevice->arrivals : 0);
        EXPECT_EQ(p.arrivalCounter, counter) << "the first record adds the volume device's arrivals";
    }
    // Two buses with two ports each reach the LUN, which makes four paths. The second check shows
    // that the list ended exactly where the count did.
    EXPECT_EQ(info.pathCount, 4u);
    EXPECT_EQ(n, info.pathCount);
}

TEST_F(MpIocmdInfoTest, AVolumeThatLostItsPathsAndItsDeviceIsNotFound) {
    const u64 lun = 3;
    MpVol* vol = VolOf(MpE2ePath(0, 0, lun));
    // All four paths of the LUN have to go before the volume's own device is unconfigured, so that
    // neither a path nor the device still refers to the volume.
    for (u32 bus = 0; bus < 2; bus++) {
        for (u32 port = 0; port < 2; port++) {
            ASSERT_TRUE(Remove(MpE2ePath(bus, port, lun)));
        }
    }
    ASSERT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    ASSERT_EQ(vol->refs, 0u);
    // With this setting at 0 the idle volume's record stays allocated, so vol may still be read
    // below. The lookups must refuse it although its instance and id are the right ones.
    ASSERT_EQ(MpExt.mode.freeIdleVolumes, 0u);

    auto byInstance = Zeroed<MpVolInfoFromInstance>();
    byInstance->instance = vol->instance;
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), (u32)VYRE_NO_SUCH_VOLUME);
    auto byId = Zeroed<MpGetVolInfo>();
    byId->volId = vol->deviceId;
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), (u32)VYRE_NO_SUCH_VOLUME);
}

TEST_F(MpIocmdInfoTest, CommandFourReportsOnePathAndKnowsOnlyMpsPaths) {
    const size_t i = MpE2ePath(1, 0, 0);
    MpDevice* path = PathOf(i);
    // Set directly in the path's record, so the reported flag must come from there and not from
    // the zeroed buffer.
    path->standby = 1;
    auto info = Zeroed<MpPathInfo>();
    info->userDev = PathUserDev(i);
    info->reservationConflict = 77;  // Mp does not write it
    ASSERT_EQ(Mp(MP_IOCMD_GET_PATH_INFO, info.get()), (u32)VYRE_OK);
    EXPECT_EQ(info->userDev, PathUserDev(i));
    EXPECT_EQ(info->standby, 1u);
    EXPECT_EQ(info->index, path->index);
    EXPECT_EQ(std::memcmp(&info->volDeviceId, &path->vol->deviceId, sizeof info->volDeviceId), 0);
    EXPECT_EQ(info->arrivalCounter, TorvDevToTorvUserDev(path->native)->Counter) << "nothing added outside a volume record";
    EXPECT_EQ(info->reservationConflict, 77u);

    // The foreign disk is a device the base knows but no path of Mp.
    info->userDev = PathUserDev(MpE2ePath(0, 0, kMpE2eForeignLun));
    // The user device number itself is valid, so the answer is VYRE_NO_SUCH_PATH and not the
    // VYRE_BAD_ARGUMENT that an unknown number gets.
    EXPECT_EQ(Mp(MP_IOCMD_GET_PATH_INFO, info.get()), (u32)VYRE_NO_SUCH_PATH);
}

TEST_F(MpIocmdInfoTest, ThePathRecordCarriesTheDeviceIdentityOfBothInquiries) {
    // Bus 1 reaches LUN 3 (device number 0x1123) through port FA-10B: director 25, port 1.
    const size_t i = MpE2ePath(1, 1, 3);
    MpDevice* path = PathOf(i);
    std::memset(path->inquiry, 0, sizeof path->inquiry);  // as before the path's first good test
    auto info = Zeroed<MpPathInfo>();
    info->userDev = PathUserDev(i);
    ASSERT_EQ(Mp(MP_IOCMD_GET_PATH_INFO, info.get()), (u32)VYRE_OK);
    const TorvCorvDeviceIdInfo& added = info->addIdentity;
    EXPECT_EQ(added.Valid, 1u);
    EXPECT_EQ(added.VolId, path->vol->volId);
    EXPECT_EQ(added.DeviceNumber, 0x1123u);
    EXPECT_EQ(added.MicrocodeLevel, 0x5670u);
    // Twelve characters are compared, without the terminator of the literal.
    EXPECT_EQ(std::memcmp(added.Serial, "000190300184", 12), 0);
    EXPECT_EQ(added.Director, 25u);
    EXPECT_EQ(added.Port, 1u);
    EXPECT_EQ(added.Model, info->model);
    const TorvCorvDeviceIdInfo zero{};
    EXPECT_EQ(std::memcmp(&info->identity, &zero, sizeof zero), 0) << "no good test yet: no identity";

    // The second area follows the data of the last good test, the first the data at addition.
    std::memcpy(path->inquiry, path->addInquiry, sizeof path->inquiry);
    // This is the one byte in which the two INQUIRY copies now differ, and the port number is read
    // from it: identity reports 9 while addIdentity stays at 1.
    path->inquiry[123] = 9;
    ASSERT_EQ(Mp(MP_IOCMD_GET_PATH_INFO, info.get()), (u32)VYRE_OK);
    EXPECT_EQ(info->identity.Valid, 1u);
    EXPECT_EQ(info->identity.Port, 9u);
    EXPECT_EQ(info->addIdentity.Port, 1u);
}

TEST_F(MpIocmdInfoTest, APathThatWasNeverPlacedInAVolumeIsNotInAVolume) {
    // A path record without a volume, as one stands between its opening and its addition, over
    // the foreign disk's device.
    MpDevice record{};
    record.native = Native(MpE2ePath(1, 1, kMpE2eForeignLun));
    // The semaphore is taken before the lock and given back after it, both here and at the
    // unlinking below. The path list is changed with both held.
    TorvGetSema(&MpExt.MpSema);
    TorvGetLock(&MpExt.MpLock);
    record.next = MpExt.pathHead;
    MpExt.pathHead = &record;
    TorvPutLock(&MpExt.MpLock);
    TorvPutSema(&MpExt.MpSema);

    auto buffer = Zeroed<MpVolInfoFromPath>();
    buffer->userDev = UserDevOf(record.native);
    // Between linking and unlinking the checks are EXPECT, not ASSERT: an early return would leave
    // the global list pointing at a record on a dead stack frame.
    EXPECT_EQ(Mp(MP_IOCMD_GET_VOL_INFO_FROM_PATH, buffer.get()), (u32)VYRE_PATH_NOT_IN_VOLUME);
    auto info = Zeroed<MpPathInfo>();
    info->userDev = buffer->userDev;
    EXPECT_EQ(Mp(MP_IOCMD_GET_PATH_INFO, info.get()), (u32)VYRE_PATH_NOT_IN_VOLUME);

    TorvGetSema(&MpExt.MpSema);
    TorvGetLock(&MpExt.MpLock);
    MpDevice** link = &MpExt.pathHead;
    // The walk goes through the links themselves, so it also works if the record is no longer the
    // head. It has no null check and relies on the record still being in the list.
    while (*link != &record) {
        link = &(*link)->next;
    }
    *link = record.next;
    TorvPutLock(&MpExt.MpLock);
    TorvPutSema(&MpExt.MpSema);
}

// Calls the fill function directly on records built by hand, without the command fixture. The list
// order is placed, unplaced, second.
TEST(MpFillVolInfo, SkipsUnplacedPathsAndReportsAVolumeWithoutItsDevice) {
    MpVol vol{};
    vol.volId = 0x0123456789ABCDEFull;
    vol.deviceId.Kind = ULK_DEVID_CORV_VOLUME;
    MpDevice placed{}, unplaced{}, second{};
    for (MpDevice* p : {&placed, &unplaced, &second}) {
        p->vol = &vol;
        // A non-zero value, so that arrivals added by mistake would show up in the arrivalCounter
        // check below.
        p->arrivalsDone = 5;
    }
    placed.index = 1;
    unplaced.index = MP_NO_PATH_INDEX;
    second.index = 0;
    placed.volNext = &unplaced;
    unplaced.volNext = &second;
    vol.paths = &placed;

    auto info = std::make_unique<MpVolInfo>();
    // The pattern tells fields that were written from fields left alone; zeros could not show that
    // the third record was untouched.
    std::memset(info.get(), 0xCC, sizeof *info);
    MpFillVolInfo(info.get(), &vol);
    // Three paths are listed and the one without an index is skipped, leaving two. The records are
    // packed without a gap and keep the list order, so index 1 comes before index 0.
    EXPECT_EQ(info->pathCount, 2u);
    EXPECT_EQ(info->paths[0].index, 1u);
    EXPECT_EQ(info->paths[1].index, 0u);
    EXPECT_EQ(info->userDev, MP_IOCMD_NO_USER_DEV);
    EXPECT_EQ(info->paths[0].userDev, MP_IOCMD_NO_USER_DEV) << "a path without a device";
    EXPECT_EQ(info->paths[0].arrivalCounter, 0u) << "nothing added without a volume device";
    EXPECT_EQ(info->paths[2].index, 0xCCCCCCCCu) << "no third record is written";
    for (u32 word : info->paths[0].zero408) {
        EXPECT_EQ(word, 0u);
    }
}

// The wait sleeps only while the count of changes is the one it saw: a change that comes after
// its look and before its sleep ends it at once instead of being lost.
TEST_F(MpIocmdInfoTest, AChangeBetweenTheWaitsLookAndItsSleepIsNotLost) {
    // The count has to be read before the signal, since it stands for the wait's look at the
    // configuration.
    u64 seen = MpConfigChangeCount();
    ASSERT_EQ(Mp(MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0), (u32)VYRE_OK);
    // The signal has already moved the count past the value seen, so this returns at once. If the
    // wait slept regardless, the test would hang here, as it sends no further signal.
    MpWaitConfigChange(seen);
    EXPECT_EQ(MpConfigChangeCount(), seen + 1);
}

}  // namespace
