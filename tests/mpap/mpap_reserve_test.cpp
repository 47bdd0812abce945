// Mpap's SCSI-2 reservations on the machine: a RESERVE over another host's reservation becomes
// READ RESERVATION, READ KEYS, PREEMPT (and on an HSG80 a RESERVE) and ends holding the
// volume; RELEASE becomes CLEAR; a bus reset first releases this host's reservation.
#include "mp_host_request.h"
#include "mp_pr_translate.h"
#include "mpap_machine.h"
#include "mpap_native_commands.h"
#include "mpm_log.h"
#include "torv_ext_shared.h"

namespace {

using namespace mpap;

class MpapReserveTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }

    static constexpr u64 kForeignKey = MP_PR_KEY_PREFIX << 48 | 0x00ABCDEF0123ull;

    static u32 ProOutOn(const std::string& path, u8 action, u64 key, u64 serviceActionKey) {
        return MpapProOutOn(path, action, key, serviceActionKey);
    }
    // The reservation holder's key as READ RESERVATION answers on a native path; 0 for none.
    static u64 HolderOn(const std::string& path) {
        u8 reply[24] = {};
        const u8 cdb[10] = {0x5E, 0x01, 0, 0, 0, 0, 0, 0, sizeof reply, 0};
        TorvSCSIStatus status = MpapSendOn(path, cdb, reply, sizeof reply, TORV_SCSI_DATA_IN);
        return MpPrHolderInReply(reply, status.BytesTransferred);
    }
    // (opcode, service action) of every persistent-reservation command the translation sent.
    static std::vector<std::pair<u32, u32>> Sent() {
        std::vector<std::pair<u32, u32>> sent;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
            unsigned opcode = 0, action = 0;
            if (std::sscanf(line.Text.c_str(), "MpapSendPrScsiCmd: sending CDB %x %x", &opcode, &action) == 2) {
                sent.emplace_back(opcode, action & 0x1F);
            }
        }
        return sent;
    }
    static NTSTATUS Scsi2(TorvDev* device, u8 opcode) {
        MpIoRequest request;
        return request.Scsi({opcode, 0, 0, 0, 0, 0}, 0, false).SubmitSync(device);
    }
};

TEST_F(MpapReserveTest, AReserveOverAForeignHolderPreemptsItAndAnHsg80IsReservedOnceMore) {
    const std::pair<u32, u32> readReservation{0x5E, 1}, readKeys{0x5E, 0}, preempt{0x5F, 4}, reserve{0x5F, 1},
        registerIgnore{0x5F, 6};
    struct Case {
        const char* array;
        bool reservesAgain;
    } cases[] = {{"hsg0", true}, {"hsv0", false}};
    MpLogMask |= 0x2;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.array);
        const std::string other = std::string("bus1:") + c.array + ":A-0:lun0";
        const std::string ours = std::string("bus0:") + c.array + ":A-0:lun0";
        ASSERT_EQ(ProOutOn(other, MP_PRO_REGISTER, 0, kForeignKey), 0u);
        ASSERT_EQ(ProOutOn(other, MP_PRO_RESERVE, kForeignKey, 0), 0u);
        ASSERT_EQ(ProOutOn(ours, MP_PRO_REGISTER, 0, MpapReservationKey), 0u);
        TorvLogClear();
        ASSERT_EQ(Scsi2(Vol(c.array, 0)->pseudoPath->device, 0x16), STATUS_SUCCESS);
        std::vector<std::pair<u32, u32>> sent = Sent();
        ASSERT_GE(sent.size(), 4u);
        std::vector<std::pair<u32, u32>> head(sent.begin(), sent.begin() + (c.reservesAgain ? 4 : 3));
        std::vector<std::pair<u32, u32>> expected{readReservation, readKeys, preempt};
        if (c.reservesAgain) expected.push_back(reserve);
        EXPECT_EQ(head, expected);
        if (!c.reservesAgain) {
            EXPECT_NE(sent[3], reserve);
        }
        EXPECT_EQ(sent.back(), registerIgnore);
        EXPECT_EQ(HolderOn(ours), MpapReservationKey);

        TorvLogClear();
        ASSERT_EQ(Scsi2(Vol(c.array, 0)->pseudoPath->device, 0x17), STATUS_SUCCESS);
        EXPECT_EQ(Sent(), (std::vector<std::pair<u32, u32>>{{0x5F, MP_PRO_CLEAR}}));
        EXPECT_EQ(HolderOn(ours), 0u);
    }
}

// A bus reset while this host holds the reservation releases it first; one while nobody holds it
// only reads the reservation.
TEST_F(MpapReserveTest, ABusResetWhileHoldingTheReservationReleasesItFirst) {
    MpLogMask |= 0x2;
    TorvDev* device = Vol("hsv0", 1)->pseudoPath->device;
    const std::string path = "bus0:hsv0:B-0:lun1";
    ASSERT_EQ(Scsi2(device, 0x16), STATUS_SUCCESS);
    ASSERT_EQ(HolderOn(path), MpapReservationKey);
    TorvLogClear();
    MpIoRequest reset;
    reset.Srb(SRB_FUNCTION_RESET_BUS).SubmitSync(device);
    std::vector<std::pair<u32, u32>> sent = Sent();
    EXPECT_EQ(sent, (std::vector<std::pair<u32, u32>>{{0x5E, 1}, {0x5F, MP_PRO_RELEASE}}));
    EXPECT_EQ(HolderOn(path), 0u);
    TorvLogClear();
    MpIoRequest again;
    again.Srb(SRB_FUNCTION_RESET_BUS).SubmitSync(device);
    EXPECT_EQ(Sent(), (std::vector<std::pair<u32, u32>>{{0x5E, 1}}));
}

}  // namespace
