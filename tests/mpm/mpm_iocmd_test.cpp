// The extension's commands through the control channel: the length and reserved-field checks,
// array and ownership information of a volume with the names the array holds, the SP of a path,
// deferred export and the refresh of the names.
#include <cstring>
#include <memory>

#include "mpm_channel.h"
#include "mpm_array_state.h"
#include "mpm_names.h"

namespace {

using namespace mpm;

// Sends commands with Mpm() and checks both the returned status and what was written into the
// caller's buffer. One structure carries the question in and the answer out, so a test builds a
// fresh request before it asks again. Names are changed in the simulated array with
// SetMeridaneArray() and become visible only through a pending refresh, so the order of those
// calls decides which name a query reports.
class MpmIocmdTest : public MpmChannelTest {
protected:
    // Everything but the volume id stays zero, because a reserved byte that is not zero gets the
    // request refused. The id alone selects the volume.
    static std::unique_ptr<MpmArrayVolInfo> VolInfoRequest(u32 lun) {
        auto info = std::make_unique<MpmArrayVolInfo>();
        std::memset(info.get(), 0, sizeof *info);
        std::memcpy(info->volId, Vol(lun)->volId, sizeof info->volId);
        return info;
    }
};

// A structure one byte too short or too long is refused, while the port limit setter and the name
// refresh accept odd lengths such as 7 and 9. A trace dump of the exact size passes the length
// check and gets its own status, 0x8131; one byte less gives VYRE_BAD_SIZE.
TEST_F(MpmIocmdTest, LengthsAndUnknownCommandsAreRefused) {
    struct Case {
        u32 cmd;
        u32 length;
        u32 status;
    } cases[] = {
        {MPM_IOCMD_GET_ARRAY_VOL_INFO, sizeof(MpmArrayVolInfo) - 1, VYRE_BAD_SIZE},
        {MPM_IOCMD_GET_ARRAY_VOL_INFO, sizeof(MpmArrayVolInfo) + 1, VYRE_BAD_SIZE},
        {MPM_IOCMD_GET_MERIDANE_PATH_INFO, sizeof(MpMeridanePathInfo) - 1, VYRE_BAD_SIZE},
        {MP_IOCMD_TRACE_DUMP, MPM_IOCMD_TRACE_DUMP_SIZE, 0x8131},
        {MP_IOCMD_TRACE_DUMP, MPM_IOCMD_TRACE_DUMP_SIZE - 1, VYRE_BAD_SIZE},
        {MP_IOCMD_GET_LOG_MASK, 3, VYRE_BAD_SIZE},
        {MP_IOCMD_SET_LOG_MASK, 5, VYRE_BAD_SIZE},
        {MP_IOCMD_SET_PORT_LIMIT, 7, VYRE_OK},
        {MPM_IOCMD_REFRESH_ARRAY_NAMES, 9, VYRE_OK},
        {263, 0, VYRE_CMD_NOT_RECOGNIZED},
        {9, 0, VYRE_CMD_NOT_RECOGNIZED},
    };
    // The fill leaves the reserved bytes nonzero. A wrong length must still give VYRE_BAD_SIZE and
    // not VYRE_BAD_ARGUMENT, so the length has to be checked first.
    std::vector<u8> buffer(8192, 0xA5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmd);
        EXPECT_EQ(Mpm(c.cmd, c.length != 0 ? buffer.data() : nullptr, c.length), c.status);
    }
    MpMeridanePathInfo path{};
    path.status = 0x77;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &path, sizeof path - 1), VYRE_BAD_SIZE);
}

// A short buffer is no error here: 47 bytes give VYRE_OK and stay untouched, so the status alone
// does not tell a caller that the limit was written.
TEST_F(MpmIocmdTest, ThePortLimitIsWrittenOnlyIntoABufferOfItsLength) {
    std::vector<u8> buffer(48, 0xEE);
    EXPECT_EQ(Mpm(MP_IOCMD_GET_PORT_LIMIT, buffer.data(), 47), VYRE_OK);
    EXPECT_EQ(buffer, std::vector<u8>(48, 0xEE));
    EXPECT_EQ(Mpm(MP_IOCMD_GET_PORT_LIMIT, buffer.data(), 48), VYRE_OK);
    u32 limit;
    // The limit fills the last four of the 48 bytes, 44 to 47. Byte 0 keeps its 0xEE, so the
    // command does not clear the rest of the buffer.
    std::memcpy(&limit, buffer.data() + 44, sizeof limit);
    EXPECT_EQ(limit, 256u);
    EXPECT_EQ(buffer[0], 0xEE);
}

TEST_F(MpmIocmdTest, TheLogMaskIsSetAndRead) {
    u32 mask = 0x200060;
    EXPECT_EQ(Mpm(MP_IOCMD_SET_LOG_MASK, &mask), VYRE_OK);
    u32 read = 0;
    EXPECT_EQ(Mpm(MP_IOCMD_GET_LOG_MASK, &read), VYRE_OK);
    EXPECT_EQ(read, 0x200060u);
}

// LUN 1 belongs to SP B, which is owner 1. Its path count is 2 host buses times 2 SPs times 2
// ports, that is 8.
TEST_F(MpmIocmdTest, ArrayVolInfoReportsOwnersPathsAndTheNamesTheArrayHolds) {
    SetMeridaneArray(2, "west-rack");
    auto info = VolInfoRequest(1);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_EQ(std::memcmp(&info->deviceId, &Vol(1)->deviceId, sizeof info->deviceId), 0);
    EXPECT_EQ(info->defaultOwner, 1);
    EXPECT_EQ(info->currentOwner, 1);
    EXPECT_STREQ(info->lunName, "LUN 1");
    EXPECT_STREQ(info->arrayName, "west-rack");
    ASSERT_EQ(info->pathCount, 8u);
    u32 i = 0;
    // The reported entries follow the order of the volume's volNext list, so entry i is compared
    // with the i-th path of that list.
    for (MpDevice* path = Vol(1)->paths; path != nullptr; path = path->volNext, i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(info->paths[i].userDev, TorvDevToTorvUserDev(path->native)->UserDev);
        EXPECT_EQ(info->paths[i].groupMember, path->groupMember);
        EXPECT_EQ(info->paths[i].zero8, 0u);
    }
    // The query itself carried out the pending refresh. LUN 0's path serves for the check because
    // both LUNs share the one array.
    EXPECT_EQ(PathOf(0)->array->nameRefreshPending, 0);
}

TEST_F(MpmIocmdTest, ArrayVolInfoChecksTheReservedBytesAndTheVolume) {
    auto info = VolInfoRequest(0);
    info->reserved68[15] = 1;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_BAD_ARGUMENT);
    // A new request is built for each case, so that only the byte changed here can cause the
    // refusal.
    info = VolInfoRequest(0);
    info->volId[15] ^= 0xFF;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_NO_SUCH_VOLUME);
    info = VolInfoRequest(0);
    info->unused0[0] = 0x11;  // not looked at
    info->unused84 = 0x22;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_EQ(info->currentOwner, 0);
}

// The query still succeeds without a live path. The LUN name is reported, but the array name field
// is left as the caller passed it.
TEST_F(MpmIocmdTest, WithEveryPathDeadTheArrayNameIsNotWritten) {
    SetMeridaneArray(2, "west-rack");
    auto info = VolInfoRequest(0);
    // This first query shows that the array name is known, so its absence later comes from the
    // dead paths and not from an empty name.
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    ASSERT_STREQ(info->arrayName, "west-rack");
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext) {
        // The dead flag belongs to the state guarded by the volume's MpVolLock, so it is written
        // under that lock even in a test.
        TorvGetLock(&Vol(0)->MpVolLock);
        path->dead = 1;
        TorvPutLock(&Vol(0)->MpVolLock);
    }
    info = VolInfoRequest(0);
    // The fill tells a field that was not written from one that was set to an empty string.
    std::memset(info->arrayName, 'x', sizeof info->arrayName);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_EQ(info->arrayName[0], 'x');
    EXPECT_STREQ(info->lunName, "LUN 0");
}

TEST_F(MpmIocmdTest, MeridanePathInfoGivesTheSpOfAPath) {
    struct Case {
        size_t path;
        i32 sp;
    } cases[] = {{PathIndex(0, kSpA, 0, 0), 0}, {PathIndex(1, kSpB, 1, 1), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        MpMeridanePathInfo info{};
        info.userDev = UserDevOf(c.path);
        info.unused28 = 0x5A5A;
        ASSERT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_OK);
        EXPECT_EQ(info.status, 0u);
        EXPECT_EQ(info.deviceUserDev, info.userDev);
        EXPECT_EQ(info.groupMember, c.sp);
        EXPECT_EQ(info.unused28, 0x5A5Au);
    }
    // The answer hands out the path's groupMember as it stands, so -1 must come back as -1 with
    // VYRE_OK.
    PathOf(PathIndex(1, kSpB, 1, 1))->groupMember = -1;  // left out of a Basic Failover set
    MpMeridanePathInfo info{};
    info.userDev = UserDevOf(PathIndex(1, kSpB, 1, 1));
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_OK);
    EXPECT_EQ(info.groupMember, -1);
}

TEST_F(MpmIocmdTest, MeridanePathInfoRefusesUnknownDevicesAndReservedBytes) {
    MpMeridanePathInfo info{};
    info.userDev = UserDevOf(0);
    info.reserved8[7] = 1;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(info.status, VYRE_BAD_ARGUMENT);
    // Clearing the structure also drops the status left by the previous call, which would
    // otherwise satisfy the next check by itself.
    info = MpMeridanePathInfo{};
    // A number that belongs to no device is a bad argument, whereas a known device that is no path
    // gives VYRE_NO_SUCH_PATH below.
    info.userDev = 0xFFFFFF;
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_BAD_ARGUMENT);
    EXPECT_EQ(info.status, VYRE_BAD_ARGUMENT);
    info = MpMeridanePathInfo{};
    info.userDev = TorvDevToTorvUserDev(VolumeDevice(0))->UserDev;  // a device, not a path
    EXPECT_EQ(Mpm(MPM_IOCMD_GET_MERIDANE_PATH_INFO, &info), VYRE_NO_SUCH_PATH);
    EXPECT_EQ(info.status, VYRE_NO_SUCH_PATH);
}

TEST_F(MpmIocmdTest, DeferredExportIsTurnedOnAndEndsWithTheNextArrayVolInfo) {
    // Starting from zero makes sure that the command, and not an earlier setting, turns the flag
    // on.
    MpExt.deferExport = 0;
    EXPECT_EQ(Mpm(MPM_IOCMD_ENABLE_DEFER_EXPORT, nullptr, 0), VYRE_OK);
    EXPECT_EQ(MpExt.deferExport, 1);
    auto info = VolInfoRequest(0);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_EQ(MpExt.deferExport, 0);
}

TEST_F(MpmIocmdTest, RefreshReadsTheNamesAgainAndSkipsArraysWithoutNames) {
    SetMeridaneArray(2, "west-rack");
    auto info = VolInfoRequest(0);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    ASSERT_STREQ(info->arrayName, "west-rack");
    // Only the simulated array changes here. The extension goes on reporting the name it holds
    // until a refresh is requested.
    SetMeridaneArray(2, "east-rack");
    info = VolInfoRequest(0);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_STREQ(info->arrayName, "west-rack") << "no refresh was pending";
    EXPECT_EQ(Mpm(MPM_IOCMD_REFRESH_ARRAY_NAMES, nullptr, 0), VYRE_OK);
    info = VolInfoRequest(0);
    ASSERT_EQ(Mpm(MPM_IOCMD_GET_ARRAY_VOL_INFO, info.get()), VYRE_OK);
    EXPECT_STREQ(info->arrayName, "east-rack");
    // In this state the refresh must not replace the held name, so "north-rack" does not appear
    // although the simulated array now has it.
    PathOf(0)->array->typeState = MP_ARRAY_NO_NAMES;
    SetMeridaneArray(2, "north-rack");
    EXPECT_EQ(Mpm(MPM_IOCMD_REFRESH_ARRAY_NAMES, nullptr, 0), VYRE_OK);
    EXPECT_STREQ(PathOf(0)->array->name, "east-rack");
}

}  // namespace
