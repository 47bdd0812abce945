// Mpap's commands sent as a user program sends them, through the control channel: the array
// view of a volume (263) with the export of volumes kept back, deferred export switched on
// again (264), the module state (60, 61, 64), the excluded list (70, 71), the log mask, and the
// lengths and numbers it refuses.
#include "mp_excluded.h"
#include "mpap_channel.h"
#include "mpm_log.h"

namespace {

using namespace mpap;

class MpapIocmdTest : public MpapChannelTest {
protected:
    static MpapArrayVolInfo InfoFor(const MpVol* vol) {
        MpapArrayVolInfo info{};
        std::memcpy(&info.volume.Kind, vol->volId, MP_VOL_ID_SIZE);
        info.defaultCtlr = info.activeCtlr = 7;
        return info;
    }
};

// With controller A of hsg0 out of sight, LUN 0 waits for its owner; the first 263 switches
// deferred export off and exports it, then answers for the volume asked; 264 switches it on again.
TEST_F(MpapIocmdTest, TheArrayViewExportsTheVolumesKeptBackAndReportsTheControllers) {
    unseen_ = {{"hsg0", "A-0"}, {"hsg0", "A-1"}};
    Boot();
    StartChannel();
    MpVol* passive = Vol("hsg0", 0);
    MpVol* owned = Vol("hsg0", 1);
    ASSERT_EQ(passive->pseudoPath, nullptr);
    ASSERT_NE(owned->pseudoPath, nullptr);
    TorvDev* ownedDevice = owned->pseudoPath->device;

    MpapArrayVolInfo info = InfoFor(owned);
    ASSERT_EQ(Mpap(MPAP_IOCMD_GET_MPAP_VOL_INFO, &info), VYRE_OK);
    EXPECT_EQ(std::memcmp(&info.deviceId, &owned->deviceId, sizeof info.deviceId), 0);
    EXPECT_EQ(info.defaultCtlr, 1);
    EXPECT_EQ(info.activeCtlr, 1);
    EXPECT_EQ(MpExt.deferExport, 0);
    ASSERT_NE(passive->pseudoPath, nullptr) << "the volume seen only through its passive controller is exported";
    EXPECT_EQ(owned->pseudoPath->device, ownedDevice) << "an exported volume is left as it was";

    // Its default controller has no path here: not known.
    info = InfoFor(passive);
    ASSERT_EQ(Mpap(MPAP_IOCMD_GET_MPAP_VOL_INFO, &info), VYRE_OK);
    EXPECT_EQ(info.defaultCtlr, -1);
    EXPECT_EQ(info.activeCtlr, 0);

    info = MpapArrayVolInfo{};
    info.volume.Kind = 9;
    EXPECT_EQ(Mpap(MPAP_IOCMD_GET_MPAP_VOL_INFO, &info), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(Mpap(MPAP_IOCMD_GET_MPAP_VOL_INFO, &info, sizeof info - 1), VYRE_BAD_SIZE);
    EXPECT_EQ(Mpap(MPAP_IOCMD_ENABLE_DEFER_EXPORT, nullptr, 0), VYRE_OK);
    EXPECT_EQ(MpExt.deferExport, 1);
}

// Command 60 turns the module off (and drops its exclusions) and on; 61 and 64 report it; an
// excluded volume of another extension is answered 0 and not listed.
TEST_F(MpapIocmdTest, ModuleStateAndExcludedDevicesThroughTheChannel) {
    Boot();
    StartChannel();
    MpLamInfo lam{};
    ASSERT_EQ(Mpap(MP_IOCMD_GET_LAM_INFO, &lam), VYRE_OK);
    EXPECT_STREQ(lam.name, "hphsx");
    EXPECT_EQ(lam.state, MP_LAM_MANAGED);
    lam.index = 1;
    EXPECT_EQ(Mpap(MP_IOCMD_GET_LAM_INFO, &lam), VYRE_NO_SUCH_PATH);

    MpExcludedDeviceEntry entry{};
    entry.id = Vol("hsv0", 1)->deviceId;
    std::memcpy(entry.module, "hphsx", 6);
    ASSERT_EQ(Mpap(MP_IOCMD_EXCLUDE_DEVICE, &entry), VYRE_OK);
    MpExcludedDeviceEntry foreign = entry;
    std::memcpy(foreign.id.Owner, "Mpm", 4);
    foreign.id.Id[0] ^= 1;
    ASSERT_EQ(Mpap(MP_IOCMD_EXCLUDE_DEVICE, &foreign), VYRE_OK);
    MpExcludedDeviceEntry listed{};
    ASSERT_EQ(Mpap(MP_IOCMD_GET_EXCLUDED_DEVICE, &listed), VYRE_OK);
    EXPECT_EQ(std::memcmp(&listed.id, &entry.id, sizeof entry.id), 0);
    listed.value = 1;
    EXPECT_EQ(Mpap(MP_IOCMD_GET_EXCLUDED_DEVICE, &listed), VYRE_NO_SUCH_PATH);

    MpLamStateRecord state{MP_LAM_DISABLED, "hphsx"};
    ASSERT_EQ(Mpap(MP_IOCMD_SET_LAM_STATE, &state), VYRE_OK);
    lam.index = 0;
    ASSERT_EQ(Mpap(MP_IOCMD_GET_LAM_INFO, &lam), VYRE_OK);
    EXPECT_EQ(lam.state, MP_LAM_DISABLED);
    listed.value = 0;
    EXPECT_EQ(Mpap(MP_IOCMD_GET_EXCLUDED_DEVICE, &listed), VYRE_NO_SUCH_PATH) << "the module's exclusions go";
    MpLamStateRecord unknown{0, "hph"};
    EXPECT_EQ(Mpap(MP_IOCMD_SET_LAM_STATE, &unknown), VYRE_NO_SUCH_PATH);
    EXPECT_EQ(Mpap(MP_IOCMD_GET_LAM_EXT_MODE, &unknown), VYRE_BAD_ARGUMENT);
}

// Command 260 names the controller of a path by the device exported over it; a number that
// names no device, or a reserved word that is not zero, is refused in the status word.
TEST_F(MpapIocmdTest, ThePathInformationNamesThePathsController) {
    Boot();
    StartChannel();
    for (const char* name : {"bus0:hsg0:A-1:lun0", "bus1:hsv0:B-0:lun1"}) {
        SCOPED_TRACE(name);
        MpDevice* path = PathOf(name);
        ASSERT_NE(path, nullptr);
        ASSERT_NE(path->pathDevice, nullptr);
        u32 number = TorvDevToTorvUserDev(path->pathDevice)->UserDev;
        MpMeridanePathInfo info{};
        info.userDev = number;
        info.zero24 = 7;
        ASSERT_EQ(Mpap(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_OK);
        EXPECT_EQ(info.status, VYRE_OK);
        EXPECT_EQ(info.deviceUserDev, number);
        EXPECT_EQ(info.groupMember, path->groupMember);
        EXPECT_EQ(info.groupMember, name[10] - 'A') << "the port's controller letter";
        EXPECT_EQ(info.zero24, 0u);
        info.reserved8[0] = 1;
        EXPECT_EQ(Mpap(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_BAD_ARGUMENT);
        EXPECT_EQ(info.status, VYRE_BAD_ARGUMENT);
    }
    MpMeridanePathInfo unknown{};
    unknown.userDev = 0xFFFFFF;
    EXPECT_EQ(Mpap(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &unknown), VYRE_BAD_ARGUMENT);
    unknown.status = 5;
    EXPECT_EQ(Mpap(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &unknown, sizeof unknown - 1), VYRE_BAD_SIZE);
    EXPECT_EQ(unknown.status, 5u) << "a wrong length leaves the status word";
}

TEST_F(MpapIocmdTest, LengthsAndNumbersItDoesNotTake) {
    Boot();
    StartChannel();
    u32 mask = 0;
    ASSERT_EQ(Mpap(MP_IOCMD_GET_LOG_MASK, &mask), VYRE_OK);
    u32 wanted = mask | 0x200000;
    ASSERT_EQ(Mpap(MP_IOCMD_SET_LOG_MASK, &wanted), VYRE_OK);
    EXPECT_EQ(MpLogMask, wanted);
    u64 wide = 0;
    EXPECT_EQ(Mpap(MP_IOCMD_GET_LOG_MASK, &wide), VYRE_BAD_SIZE);
    std::vector<u8> dump(MPM_IOCMD_TRACE_DUMP_SIZE);
    EXPECT_EQ(Mpap(MP_IOCMD_TRACE_DUMP, dump.data(), MPM_IOCMD_TRACE_DUMP_SIZE), 0x8131u);
    EXPECT_EQ(Mpap(MP_IOCMD_TRACE_DUMP, dump.data(), 16), VYRE_BAD_SIZE);
    u8 limit[48] = {};
    EXPECT_EQ(Mpap(MP_IOCMD_GET_PORT_LIMIT, limit, sizeof limit), VYRE_OK);
    u32 value = 0;
    std::memcpy(&value, limit + 44, sizeof value);
    EXPECT_EQ(value, 256u) << "the limit sits where the port record keeps it";
    EXPECT_EQ(Mpap(MP_IOCMD_SET_PORT_LIMIT, limit, 3), VYRE_OK);
    u8 longer[sizeof(MpLamInfo) + 4] = {};
    EXPECT_EQ(Mpap(MP_IOCMD_GET_LAM_INFO, longer, sizeof longer), VYRE_BAD_SIZE);
    // Mpaa's managed-array commands are not Mpap's, nor is Mpm's 262.
    MpManagedArrayEntry managed{};
    EXPECT_EQ(Mpap(MP_IOCMD_SET_MANAGED_ARRAY, &managed), VYRE_CMD_NOT_RECOGNIZED);
    u8 any[64] = {};
    EXPECT_EQ(Mpap(MPAP_IOCMD_MPM_ARRAY_NAMES, any, sizeof any), VYRE_CMD_NOT_RECOGNIZED);
    EXPECT_EQ(Mpap(999, any, sizeof any), VYRE_CMD_NOT_RECOGNIZED);
}

}  // namespace
