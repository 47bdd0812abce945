// Reservations over several paths: SCSI-2 RESERVE and RELEASE become the array's vendor form on
// every live path, so another host (a second initiator on the simulated array) meets the
// reservation whichever port it uses and the reservation outlives the path it was taken on;
// registrations go to every live path as internal commands, are saved and replayed on paths
// tested later; unregistrations leave the host's own command as it was sent.
#include <algorithm>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 3;
constexpr u64 kHostKey = 0x1122334455667788ull;

std::vector<u8> PrOutList(u64 key, u64 serviceActionKey) {
    std::vector<u8> list(MP_PR_OUT_LIST_SIZE, 0);
    for (u32 i = 0; i < 8; i++) {
        list[i] = static_cast<u8>(key >> (56 - 8 * i));
        list[8 + i] = static_cast<u8>(serviceActionKey >> (56 - 8 * i));
    }
    return list;
}

const std::vector<u8> kRegisterCdb = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, MP_PR_OUT_LIST_SIZE, 0};

class MpReserveIoTest : public MpIoTest {
protected:
    void SetUp() override {
        MpIoTest::SetUp();
        other_ = SimAddInitiator(Net(), "node2");
        ASSERT_NE(other_, SIM_NONE);
        // A new nexus first reports its power-on unit attention.
        for (u32 port = 0; port < 2; port++) {
            EXPECT_EQ(OtherHost(port, {0x00, 0, 0, 0, 0, 0}).ScsiStatus, SCSISTAT_CHECK_CONDITION);
        }
    }

    // A command of the other host on one array port of the volume's LUN.
    TorvTargetResult OtherHost(u32 port, std::vector<u8> cdb, std::vector<u8>* data = nullptr,
                               u32 direction = TORV_TARGET_NO_DATA) {
        const SimPathInfo& p = Info(MpE2ePath(0, port, kLun));
        TorvTargetResult result{};
        SimExecute(Net(), other_, p.Array, p.Port, p.Lun, cdb.data(), static_cast<u32>(cdb.size()),
                   data != nullptr ? data->data() : nullptr, data != nullptr ? static_cast<u32>(data->size()) : 0,
                   direction, &result);
        return result;
    }
    u32 OtherHostWrite(u32 port) {
        std::vector<u8> block(SIM_BLOCK_SIZE, 0x5A);
        TorvTargetResult result = OtherHost(port, {0x2A, 0, 0, 0, 0, 16, 0, 0, 1, 0}, &block, TORV_TARGET_DATA_OUT);
        EXPECT_EQ(result.CmdStatus, TORV_CMD_COMPLETED);
        return result.ScsiStatus;
    }
    // How many registrations of the key the array holds (PERSISTENT RESERVE IN, READ KEYS).
    u32 Registrations(u64 key) {
        std::vector<u8> data(8 + 8 * 32, 0);
        TorvTargetResult result = OtherHost(0, {0x5E, 0x00, 0, 0, 0, 0, 0, 0x01, 0x08, 0}, &data, TORV_TARGET_DATA_IN);
        EXPECT_EQ(result.ScsiStatus, SCSISTAT_GOOD);
        u32 length = static_cast<u32>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
        u32 count = 0;
        for (u32 at = 8; at + 8 <= 8 + length && at + 8 <= data.size(); at += 8) {
            u64 listed = 0;
            for (u32 i = 0; i < 8; i++) {
                listed = listed << 8 | data[at + i];
            }
            count += listed == key ? 1 : 0;
        }
        return count;
    }

    static void SetPolicy(u32 policy) {
        MpVol* vol = Vol(kLun);
        TorvGetLock(&vol->MpVolLock);
        vol->mode.policy = policy;
        TorvPutLock(&vol->MpVolLock);
    }
    static size_t LowestIndexPath() {
        std::vector<size_t> paths = PathsOf(kLun);
        return *std::min_element(paths.begin(), paths.end(),
                                 [](size_t a, size_t b) { return PathOf(a)->index < PathOf(b)->index; });
    }
    // A write through each path device of this host, each kept to its own path: all succeed
    // only when every path carries this host's registration.
    static void ExpectEveryPathWrites() {
        SetPolicy(MP_POLICY_ARRIVAL_ONLY);
        for (size_t path : PathsOf(kLun)) {
            if (PathOf(path)->dead != 0) {
                continue;
            }
            MpIoRequest write;
            write.ReadWrite(false, 32, 1);
            EXPECT_EQ(write.SubmitSync(PathOf(path)->pathDevice), STATUS_SUCCESS) << Info(path).Name;
        }
        SetPolicy(MP_POLICY_ADAPTIVE);
    }

    static NTSTATUS Scsi2(u8 opcode) {
        MpIoRequest request;
        request.Scsi({opcode, 0, 0, 0, 0, 0}, 0, false);
        request.SubmitAsync(VolumeDevice(kLun));
        TorvBaseWaitIdle();
        EXPECT_EQ(request.Completions(), 1u);
        return request.Status();
    }

    u32 other_ = SIM_NONE;
};

TEST_F(MpReserveIoTest, ReserveHoldsTheVolumeForThisHostOnEveryPathAndOutlivesItsPath) {
    SetPolicy(MP_POLICY_ARRIVAL_FIRST);
    size_t reservedOn = LowestIndexPath();
    ASSERT_EQ(Scsi2(0x16), STATUS_SUCCESS);
    ExpectNoLoad(Vol(kLun));
    EXPECT_EQ(OtherHostWrite(0), SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(OtherHostWrite(1), SCSISTAT_RESERVATION_CONFLICT);
    ExpectEveryPathWrites();

    // The path it was taken on dies: the reservation is the key's, not that path's.
    ASSERT_EQ(SimSetLink(Net(), PathScope(reservedOn), 0), 0);
    ASSERT_EQ(TestPath(reservedOn), 0);
    ASSERT_EQ(PathOf(reservedOn)->dead, 1u);
    ExpectEveryPathWrites();
    EXPECT_EQ(OtherHostWrite(0), SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(OtherHostWrite(1), SCSISTAT_RESERVATION_CONFLICT);

    // Released through a path that is left.
    EXPECT_EQ(Scsi2(0x17), STATUS_SUCCESS);
    EXPECT_EQ(OtherHostWrite(0), SCSISTAT_GOOD);
    EXPECT_EQ(OtherHostWrite(1), SCSISTAT_GOOD);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpReserveIoTest, AnEmulatedCommandLeavesNoLoadBehindSoItsPathCanBeRemoved) {
    SetPolicy(MP_POLICY_ARRIVAL_FIRST);
    size_t path = LowestIndexPath();
    ASSERT_EQ(Scsi2(0x16), STATUS_SUCCESS);
    ASSERT_EQ(Scsi2(0x17), STATUS_SUCCESS);
    MpIoRequest registration;
    registration.Scsi(kRegisterCdb, MP_PR_OUT_LIST_SIZE, false);
    EXPECT_EQ(registration.SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    ExpectNoLoad(Vol(kLun));
    EXPECT_TRUE(Remove(path)) << "the path drains: nothing is left outstanding on it";
}

TEST_F(MpReserveIoTest, ARegistrationReachesEveryLivePathOnceAndIsReplayedOnAPathThatReturns) {
    std::vector<size_t> paths = PathsOf(kLun);
    ASSERT_EQ(SimSetLink(Net(), PathScope(paths[2]), 0), 0);
    ASSERT_EQ(TestPath(paths[2]), 0);

    MpIoRequest registration;
    registration.Scsi(kRegisterCdb, MP_PR_OUT_LIST_SIZE, false);
    std::vector<u8> list = PrOutList(0, kHostKey);
    registration.Fill(list);
    registration.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(registration.Succeeded()) << "one outcome, one completion";
    EXPECT_EQ(SRB_STATUS(registration.SrbRecord().SrbStatus), SRB_STATUS_SUCCESS);
    EXPECT_EQ(Registrations(kHostKey), 3u) << "the three live paths";
    MpVol* vol = Vol(kLun);
    EXPECT_EQ(vol->savedPrOut, 1u);
    EXPECT_EQ(vol->savedPrOutCdb[1], 0x46);
    EXPECT_EQ(std::vector<u8>(vol->savedPrOutList, vol->savedPrOutList + MP_PR_OUT_LIST_SIZE), list);
    ExpectNoLoad(vol);

    // The path returns: its first good test registers it again.
    ASSERT_EQ(SimSetLink(Net(), PathScope(paths[2]), 1), 0);
    ASSERT_EQ(TestPath(paths[2]), 0);
    EXPECT_EQ(PathOf(paths[2])->dead, 0u);
    EXPECT_EQ(Registrations(kHostKey), 4u);
}

TEST_F(MpReserveIoTest, UnregistrationsLeaveTheHostsCommandAsItWasSent) {
    MpIoRequest registration;
    registration.Scsi(kRegisterCdb, MP_PR_OUT_LIST_SIZE, false);
    std::vector<u8> list = PrOutList(0, kHostKey);
    registration.Fill(list);
    ASSERT_EQ(registration.SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    ASSERT_EQ(Registrations(kHostKey), 4u);
    MpVol* vol = Vol(kLun);

    // Commands that are neither reads nor writes go first to the path they arrived on.
    std::vector<size_t> paths = PathsOf(kLun);

    // A pass-through carries no saved list: it goes down one path unchanged and the saved
    // registration stays.
    MpIoRequest passThrough;
    passThrough.PassThrough(kRegisterCdb, PrOutList(kHostKey, 0));
    EXPECT_EQ(passThrough.SubmitSync(PathOf(paths[0])->pathDevice), STATUS_SUCCESS);
    EXPECT_EQ(passThrough.PassThroughRecord()->ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(passThrough.PassThroughRecord()->Cdb[1], 0x00);
    EXPECT_EQ(Registrations(kHostKey), 3u);
    EXPECT_EQ(vol->savedPrOut, 1u);

    // An SRB unregistration is sent with the array's mark in a copy; the host's CDB is its own.
    MpIoRequest unregister;
    unregister.Scsi(kRegisterCdb, MP_PR_OUT_LIST_SIZE, false);
    list = PrOutList(kHostKey, 0);
    unregister.Fill(list);
    unregister.SubmitAsync(PathOf(paths[1])->pathDevice);
    TorvBaseWaitIdle();
    EXPECT_TRUE(unregister.Succeeded());
    EXPECT_EQ(unregister.SrbRecord().Cdb[1], 0x00);
    EXPECT_EQ(vol->savedPrOut, 0u);
    EXPECT_EQ(Registrations(kHostKey), 2u);
    ExpectNoLoad(vol);
}

TEST_F(MpReserveIoTest, TheHostsOwnVendorRegistrationReplacesTheVolumesKey) {
    constexpr u32 kKey = 0x0BADCAFE;
    MpIoRequest vendor;
    vendor.PassThrough({0x5F, 0x00, 0x04, 0x0B, 0xAD, 0xCA, 0xFE, 0, 0, 0}, {});
    EXPECT_EQ(vendor.SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    EXPECT_EQ(vendor.PassThroughRecord()->ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(Vol(kLun)->reserveKey, kKey);
    ExpectNoLoad(Vol(kLun));
}

}  // namespace
