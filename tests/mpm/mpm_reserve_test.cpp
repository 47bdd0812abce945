// SCSI-2 reservations on a midrange volume: RESERVE registers this host's key on every path and
// reserves once, so another host meets RESERVATION CONFLICT until RELEASE; a reservation held by
// another host fails the request without any path being blamed; a host's own vendor-form
// command passes with its key.
#include "mp_events.h"
#include "mpm_machine.h"
#include "nt/nt_scsi.h"

namespace {

using namespace mpm;

class MpmReserveTest : public MpmMachineTest {
protected:
    void SetUp() override {
        MpmMachineTest::SetUp();
        if (HasFatalFailure()) return;
        other_ = SimAddInitiator(Net(), "node2");
        ASSERT_NE(other_, SIM_NONE);
        // A new nexus first reports its power-on unit attention: each host's is taken here, so
        // that a vendor-form command passed as it is reaches the path it was meant for.
        for (u32 port = 0; port < 4; port++) {
            OtherHost(port, {0x00, 0, 0, 0, 0, 0});
            Command(TorvMachinePaths()[PathIndex(0, port / 2, port % 2, 0)].Initiator, port, {0x00, 0, 0, 0, 0, 0});
        }
    }
    // A command of an initiator through an SP port ("SPA-0" = 0, "SPB-1" = 3) to LUN 0.
    TorvTargetResult Command(u32 initiator, u32 port, std::vector<u8> cdb) {
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(0, port / 2, port % 2, 0)];
        std::vector<u8> block(kMpmBlock, 0x5A);
        bool write = cdb[0] == 0x2A;
        TorvTargetResult result{};
        SimExecute(Net(), initiator, p.Array, p.Port, p.Lun, cdb.data(), static_cast<u32>(cdb.size()),
                   write ? block.data() : nullptr, write ? kMpmBlock : 0,
                   write ? TORV_TARGET_DATA_OUT : TORV_TARGET_NO_DATA, &result);
        return result;
    }
    TorvTargetResult OtherHost(u32 port, std::vector<u8> cdb) { return Command(other_, port, std::move(cdb)); }
    // The other host's PERSISTENT RESERVE OUT with a 24-byte list, through SP A port 0.
    u32 OtherHostPrOut(u8 action, u8 type, u64 key, u64 serviceActionKey) {
        std::vector<u8> list(24, 0);
        for (int i = 0; i < 8; i++) {
            list[i] = static_cast<u8>(key >> (56 - 8 * i));
            list[8 + i] = static_cast<u8>(serviceActionKey >> (56 - 8 * i));
        }
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(0, 0, 0, 0)];
        const u8 cdb[10] = {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
        TorvTargetResult result{};
        SimExecute(Net(), other_, p.Array, p.Port, p.Lun, cdb, sizeof cdb, list.data(), 24, TORV_TARGET_DATA_OUT, &result);
        return result.ScsiStatus;
    }
    u32 OtherHostWrite() { return OtherHost(0, {0x2A, 0, 0, 0, 0, 16, 0, 0, 1, 0}).ScsiStatus; }
    static NTSTATUS Send(std::vector<u8> cdb) {
        MpmRequest request;
        return request.Srb(SRB_FUNCTION_EXECUTE_SCSI, std::move(cdb)).SubmitSync(VolumeDevice(0));
    }
    static std::vector<u8> VendorForm(u8 action, u32 key) {
        return {0x5F, action, 0x04, static_cast<u8>(key >> 24), static_cast<u8>(key >> 16), static_cast<u8>(key >> 8),
                static_cast<u8>(key), 0, 0, 0};
    }
    // A host PERSISTENT RESERVE OUT with its 24-byte list (reservation key, service-action key).
    static NTSTATUS Register(u8 action, u64 key, u64 serviceActionKey, u8* cdbAfter = nullptr) {
        std::vector<u8> list(24, 0);
        for (int i = 0; i < 8; i++) {
            list[i] = static_cast<u8>(key >> (56 - 8 * i));
            list[8 + i] = static_cast<u8>(serviceActionKey >> (56 - 8 * i));
        }
        MpmRequest request;
        request.Srb(SRB_FUNCTION_EXECUTE_SCSI, {0x5F, action, 0, 0, 0, 0, 0, 0, 24, 0}, 24, false).Payload(list);
        NTSTATUS status = request.SubmitSync(VolumeDevice(0));
        if (cdbAfter != nullptr) *cdbAfter = request.Cdb()[1];
        return status;
    }
    // How many nexuses of the LUN hold the key (READ KEYS by the other host).
    u32 Holders(u64 key) { return KeyHolders(other_, PathIndex(0, 0, 0, 0), key); }
    static u32 Arrivals() {
        u32 total = 0;
        for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext)
            total += TorvDevToTorvUserDev(path->native)->Counter;
        return total;
    }
    u32 other_ = SIM_NONE;
};

TEST_F(MpmReserveTest, ARegistrationGoesToEveryLivePathOfBothSpsAndIsKeptForReplay) {
    const u64 key = 0x1122334455667788ull;
    ASSERT_EQ(Register(0x00, 0, key), STATUS_SUCCESS);
    EXPECT_EQ(Holders(key), 8u) << "one registration per nexus, through both SPs";
    EXPECT_EQ(Vol(0)->savedPrOut, 1u);
    EXPECT_EQ(Vol(0)->savedPrOutCdb[1], 0x46);
    // A path that lost its registration gets it again from the replay.
    const size_t index = PathIndex(1, kSpB, 1, 0);
    const SimPathInfo& info = TorvMachinePaths()[index];
    std::vector<u8> list(24, 0);
    for (int i = 0; i < 8; i++) list[i] = static_cast<u8>(key >> (56 - 8 * i));
    const u8 unregister[10] = {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0};
    TorvTargetResult result{};
    SimExecute(Net(), info.Initiator, info.Array, info.Port, info.Lun, unregister, sizeof unregister, list.data(), 24,
               TORV_TARGET_DATA_OUT, &result);
    ASSERT_EQ(Holders(key), 7u);
    MpDevice* path = PathOf(index);
    TorvSCSIStatus status{};
    EXPECT_NE(MpRegister(path, Vol(0), &status), 0);
    EXPECT_EQ(Holders(key), 8u);
    // Another host preempts the key: the replay is refused for good and nothing is kept.
    const u64 theirs = 0x99;
    ASSERT_EQ(OtherHostPrOut(0x00, 0, 0, theirs), SCSISTAT_GOOD);
    ASSERT_EQ(OtherHostPrOut(0x04, 0x01, theirs, key), SCSISTAT_GOOD);  // PREEMPT
    EXPECT_EQ(MpRegister(path, Vol(0), &status), 0);
    EXPECT_EQ(Vol(0)->savedPrOut, 0u) << "05/80/21 ends the replays";
    EXPECT_EQ(Holders(key), 0u);
}

TEST_F(MpmReserveTest, AZeroKeyUnregisterGoesToOnePathAndLeavesNothingToReplay) {
    const u64 key = 0x0A0B0C0D00000001ull;
    ASSERT_EQ(Register(0x00, 0, key), STATUS_SUCCESS);
    ASSERT_EQ(Holders(key), 8u);
    u32 before = Arrivals();
    u8 byte1 = 0xFF;
    ASSERT_EQ(Register(0x00, key, 0, &byte1), STATUS_SUCCESS);
    EXPECT_EQ(Arrivals() - before, 1u) << "one send on the chosen path";
    EXPECT_EQ(byte1, 0x00) << "the host's CDB comes back as it was sent";
    EXPECT_EQ(Holders(key), 0u) << "the key is gone from every nexus";
    EXPECT_EQ(Vol(0)->savedPrOut, 0u);
}

TEST_F(MpmReserveTest, ReserveHoldsTheLunAgainstAnotherHostUntilRelease) {
    EXPECT_EQ(OtherHostWrite(), SCSISTAT_GOOD);
    ASSERT_EQ(Send({0x16, 0, 0, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(Vol(0)->reserveKey, MpExt.reserveKey);
    EXPECT_EQ(MpExt.reserveKey & 0xFF, 0u);
    EXPECT_NE(MpExt.reserveKey, 0u);
    EXPECT_EQ(OtherHostWrite(), SCSISTAT_RESERVATION_CONFLICT);
    // Every path of this host carries the key: none meets the conflict.
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext) {
        const u8 read[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
        u8 block[kMpmBlock];
        TorvSCSIStatus status{};
        MpSendScsiCmd(path->native, read, sizeof read, block, sizeof block, TORV_SCSI_DATA_IN, 2, nullptr, &status);
        EXPECT_NE(status.ScsiStatus, static_cast<u32>(SCSISTAT_RESERVATION_CONFLICT)) << path->index;
    }
    MpmRequest write;
    EXPECT_EQ(write.Block(false, 16, std::vector<u8>(kMpmBlock, 0x33)).SubmitSync(VolumeDevice(0)), STATUS_SUCCESS);
    ASSERT_EQ(Send({0x17, 0, 0, 0, 0, 0}), STATUS_SUCCESS);
    EXPECT_EQ(OtherHostWrite(), SCSISTAT_GOOD);
}

TEST_F(MpmReserveTest, AnAsynchronousReserveAndReleaseAreEachCompletedOnce) {
    struct Case {
        u8 opcode;
        u32 otherHostSees;
    } cases[] = {{0x16, SCSISTAT_RESERVATION_CONFLICT}, {0x17, SCSISTAT_GOOD}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opcode);
        MpmRequest request;
        request.Srb(SRB_FUNCTION_EXECUTE_SCSI, {c.opcode, 0, 0, 0, 0, 0}).SubmitAsync(VolumeDevice(0));
        TorvBaseWaitIdle();
        EXPECT_TRUE(request.Succeeded());
        EXPECT_EQ(request.Completions(), 1u);
        EXPECT_EQ(OtherHostWrite(), c.otherHostSees);
    }
}

TEST_F(MpmReserveTest, AReservationOfAnotherHostFailsTheRequestWithoutBlamingAPath) {
    const u32 theirs = 0x77665500;
    for (u32 port = 0; port < 4; port++) {
        ASSERT_EQ(OtherHost(port, VendorForm(0x00, theirs)).ScsiStatus, SCSISTAT_GOOD);
    }
    ASSERT_EQ(OtherHost(0, VendorForm(0x1F, theirs)).ScsiStatus, SCSISTAT_GOOD);
    size_t deadBefore = Events(MP_MSG_PATH_DEAD).size();
    EXPECT_FALSE(NT_SUCCESS(Send({0x16, 0, 0, 0, 0, 0})));
    for (MpDevice* path = Vol(0)->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->dead, 0) << path->index;
    }
    EXPECT_EQ(Events(MP_MSG_PATH_DEAD).size(), deadBefore);
    EXPECT_EQ(SimOwner(0), kSpA) << "a conflict is no reason to move the LUN";
}

TEST_F(MpmReserveTest, AHostsVendorFormCommandGivesTheVolumeItsKey) {
    const u32 key = 0x0BADC000;
    ASSERT_EQ(Send(VendorForm(0x00, key)), STATUS_SUCCESS);
    EXPECT_EQ(Vol(0)->reserveKey, key);
    ASSERT_EQ(Send(VendorForm(0x1F, key)), STATUS_SUCCESS);
    EXPECT_EQ(OtherHostWrite(), SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_FALSE(NT_SUCCESS(Send(VendorForm(0x00, 0)))) << "the array refuses a zero key";
    EXPECT_EQ(Vol(0)->reserveKey, key) << "a refused command leaves the key";
}

}  // namespace
