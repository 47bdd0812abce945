// The information commands of the extension through the control channel: a volume by instance,
// by path, by id and by its exported device, and one path, with their checks.
#include <cstring>
#include <memory>

#include "mpm_channel.h"

namespace {

using namespace mpm;

// Asks for volumes by four different keys and holds each answer against the live volume through
// ExpectVolume, then asks for one path and compares it with its own record. The refusal tests
// start from a record that is zero except for its key and spoil one thing at a time, putting a
// field right again before the next one is tried. The structures are kept on the heap and filled
// byte by byte, so that each byte the command reads or leaves alone is known.
class MpmIocmdInfoTest : public MpmChannelTest {
protected:
    // Compares the record with the volume of the given LUN as it is now, so it holds only while no
    // path comes or goes between the command and the check.
    static void ExpectVolume(const MpVolInfo& info, u32 lun) {
        MpVol* vol = Vol(lun);
        EXPECT_EQ(std::memcmp(&info.deviceId, &vol->deviceId, sizeof info.deviceId), 0);
        EXPECT_EQ(std::memcmp(&info.volDeviceId, &vol->deviceId, sizeof info.volDeviceId), 0);
        EXPECT_EQ(info.userDev, TorvDevToTorvUserDev(VolumeDevice(lun))->UserDev);
        EXPECT_EQ(info.unused224, 0u) << "the unbound flag";
        // Eight is two buses by two SPs by two ports. This is an ASSERT because the loop below
        // indexes the array by the volume's list; a failure leaves this helper, but the calling
        // test goes on.
        ASSERT_EQ(info.pathCount, 8u);
        u32 i = 0;
        // The index moves with the list, so the record must give the paths in the list's order.
        // Each path needs a device here, since its device number is read through native.
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext, i++) {
            EXPECT_EQ(info.paths[i].userDev, TorvDevToTorvUserDev(path->native)->UserDev);
            EXPECT_EQ(info.paths[i].index, path->index);
        }
    }
};

// The four lookups alternate between volumes 1 and 0, so a command that answered with the same
// volume for each key would fail.
TEST_F(MpmIocmdInfoTest, AVolumeIsFoundByInstancePathIdAndDevice) {
    auto byInstance = std::make_unique<MpVolInfoFromInstance>();
    std::memset(byInstance.get(), 0, sizeof *byInstance);
    // Taken from the volume, as the instance need not equal the LUN.
    byInstance->instance = Vol(1)->instance;
    ASSERT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), VYRE_OK);
    ExpectVolume(byInstance->info, 1);

    auto byPath = std::make_unique<MpVolInfoFromPath>();
    std::memset(byPath.get(), 0, sizeof *byPath);
    // A path through the other bus and SP B serves as well as any other: the answer describes the
    // whole volume and not just this path.
    byPath->userDev = UserDevOf(PathIndex(1, kSpB, 0, 0));
    ASSERT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_PATH, byPath.get()), VYRE_OK);
    ExpectVolume(byPath->info, 0);

    auto byId = std::make_unique<MpGetVolInfo>();
    std::memset(byId.get(), 0, sizeof *byId);
    std::memcpy(byId->volId.Id, Vol(1)->volId, MP_VOL_ID_SIZE);
    ASSERT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), VYRE_OK);
    ExpectVolume(byId->info, 1);

    auto byDevice = std::make_unique<MpVolInfo>();
    std::memset(byDevice.get(), 0, sizeof *byDevice);
    // This command has no separate key field: the device number goes in through the same record
    // that the answer overwrites.
    byDevice->userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;
    ASSERT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO, byDevice.get()), VYRE_OK);
    ExpectVolume(*byDevice, 0);
}

TEST_F(MpmIocmdInfoTest, MissingVolumesAndBadArgumentsAreRefused) {
    auto byInstance = std::make_unique<MpVolInfoFromInstance>();
    std::memset(byInstance.get(), 0, sizeof *byInstance);
    byInstance->instance = 1000;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), MP_IOCMD_INSTANCE_TOO_BIG);
    // Back to a small instance, so that the reserved field is what gets refused and not the
    // number.
    byInstance->instance = 0;
    byInstance->reserved8 = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get()), VYRE_BAD_ARGUMENT);

    auto byPath = std::make_unique<MpVolInfoFromPath>();
    std::memset(byPath.get(), 0, sizeof *byPath);
    byPath->userDev = UserDevOf(0);
    byPath->reserved4[3] = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_PATH, byPath.get()), VYRE_BAD_ARGUMENT);
    // The reserved byte is cleared first; what remains wrong is that the device belongs to a
    // volume and is not a path.
    byPath->reserved4[3] = 0;
    byPath->userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_PATH, byPath.get()), VYRE_NO_SUCH_PATH);

    auto byId = std::make_unique<MpGetVolInfo>();
    std::memset(byId.get(), 0, sizeof *byId);
    std::memcpy(byId->volId.Id, Vol(1)->volId, MP_VOL_ID_SIZE);
    // Inverting the first byte makes an id that differs from volume 1's while the record stays
    // well formed.
    byId->volId.Id[0] ^= 0xFF;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), VYRE_NO_SUCH_VOLUME);
    // The id is still unknown, yet the answer changes to a bad argument: the reserved fields are
    // checked before the volume is looked up.
    byId->reserved72 = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, byId.get()), VYRE_BAD_ARGUMENT);

    auto byDevice = std::make_unique<MpVolInfo>();
    std::memset(byDevice.get(), 0, sizeof *byDevice);
    byDevice->userDev = UserDevOf(0);
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO, byDevice.get()), VYRE_NO_SUCH_PATH) << "a path is not a volume device";
    // A valid volume device again, so only the non-zero byte set next can cause the refusal.
    byDevice->userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;
    byDevice->zero228[27] = 1;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_VOL_INFO, byDevice.get()), VYRE_BAD_ARGUMENT);

    // Lengths on both sides of the right one are tried, because a record must match its size
    // exactly.
    struct Case {
        u32 cmd;
        u32 length;
    } lengths[] = {{MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, sizeof(MpVolInfoFromInstance) - 1},
                   {MP_IOCMD_GET_VOL_INFO_FROM_PATH, sizeof(MpVolInfoFromPath) + 1},
                   {MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, sizeof(MpGetVolInfo) - 8},
                   {MP_IOCMD_GET_PATH_INFO, sizeof(MpPathInfo) - 1},
                   {MP_IOCMD_GET_VOL_INFO, sizeof(MpVolInfo) - 1}};
    // One zeroed buffer serves each command in the table, so it must stay at least as long as the
    // longest length listed there.
    std::vector<u8> buffer(sizeof(MpGetVolInfo) + 16, 0);
    for (const Case& c : lengths) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(Mpm(c.cmd, buffer.data(), c.length), VYRE_BAD_SIZE);
    }
}

TEST_F(MpmIocmdInfoTest, APathReportsItsInquiryCopyPlaceAndState) {
    const size_t index = PathIndex(1, kSpB, 1, 1);
    MpDevice* path = PathOf(index);
    auto info = std::make_unique<MpPathInfo>();
    // The fill makes untouched bytes visible: a field that reads 0 was written, and one that still
    // reads 0xCD was not. It also shows that this command accepts a record whose other fields are
    // not zero, unlike the volume commands.
    std::memset(info.get(), 0xCD, sizeof *info);
    // Must follow the fill, which would otherwise overwrite the key.
    info->userDev = UserDevOf(index);
    ASSERT_EQ(Mpm(MP_IOCMD_GET_PATH_INFO, info.get()), VYRE_OK);
    EXPECT_EQ(std::memcmp(info->addInquiry, path->inquiry, sizeof info->addInquiry), 0);
    EXPECT_EQ(std::memcmp(&info->deviceId, &path->deviceId, sizeof info->deviceId), 0);
    EXPECT_EQ(std::memcmp(&info->volDeviceId, &Vol(1)->deviceId, sizeof info->volDeviceId), 0);
    EXPECT_EQ(info->index, path->index);
    EXPECT_EQ(info->dead, 0u);
    EXPECT_EQ(info->bus, 1u);
    EXPECT_EQ(info->active, 0u);
    EXPECT_EQ(info->zero408[3], 0u);
    EXPECT_EQ(info->inquiryWord108, 0u);
    EXPECT_EQ(info->model, 0xCDCDCDCDu) << "offsets 384-395 are not written";
    EXPECT_EQ(info->inquiry[0], 0xCD) << "offsets 440-695 are not written";
    EXPECT_EQ(info->userDev, UserDevOf(index));
}

}  // namespace
