// A host registration that is being fanned out when an SP hangs: the sends to the hung SP's paths
// time out, the LUN moves to the peer, and every request is completed exactly once, the
// registration with its key on every nexus of the surviving SP.
#include <atomic>
#include <chrono>
#include <thread>

#include "mpm_machine.h"
#include "nt/nt_scsi.h"

namespace {

using namespace mpm;

class MpmHangRegisterTest : public MpmMachineTest {
protected:
    void SetUp() override {
        MpmMachineTest::SetUp();
        if (HasFatalFailure()) return;
        reader_ = SimAddInitiator(Net(), "node2");
        ASSERT_NE(reader_, SIM_NONE);
    }
    static std::vector<u8> RegisterList(u64 key) {
        std::vector<u8> list(24, 0);
        for (int i = 0; i < 8; i++) list[8 + i] = static_cast<u8>(key >> (56 - 8 * i));
        return list;
    }
    // Read by another host through SP B.
    u32 HoldersSeenFromSpB(u64 key) { return KeyHolders(reader_, PathIndex(0, kSpB, 0, 0), key); }
    u32 reader_ = SIM_NONE;
};

// The registration is on the hung SP's first path when the SP stops answering; reads of the
// volume are in flight beside it.
TEST_F(MpmHangRegisterTest, ARegistrationInFlightAcrossAnSpHangCompletesOnceOnTheSurvivingSp) {
    constexpr u64 kKey = 0x5100000000000001ull;
    constexpr u32 kReads = 3;
    std::vector<std::unique_ptr<MpmRequest>> requests;
    requests.push_back(std::make_unique<MpmRequest>());
    requests.back()->Srb(SRB_FUNCTION_EXECUTE_SCSI, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, 24, false)
        .Payload(RegisterList(kKey));
    for (u32 i = 0; i < kReads; i++) {
        requests.push_back(std::make_unique<MpmRequest>());
        requests.back()->Block(true, 100 + i);
    }
    std::atomic<u32> submitted{0};
    ASSERT_EQ(SimSetPortGroupHung(Net(), 0, kSpA, 1), 0);
    // A fan-out runs on its sender's thread.
    std::thread sender([&] {
        for (std::unique_ptr<MpmRequest>& request : requests) {
            request->SubmitAsync(VolumeDevice(0));
            submitted++;
        }
    });
    auto allDone = [&] {
        for (const std::unique_ptr<MpmRequest>& request : requests)
            if (request->Completions() == 0) return false;
        return true;
    };
    for (u32 step = 0; step < 900 && (submitted < requests.size() || !allDone()); step++) {
        TorvClockAdvance(kMpmSecond);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    sender.join();
    // A second completion would come late: give it the time to show.
    for (u32 step = 0; step < 120; step++) {
        TorvClockAdvance(kMpmSecond);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    EXPECT_EQ(SimOwner(0), kSpB);
    for (size_t i = 0; i < requests.size(); i++) {
        EXPECT_EQ(requests[i]->Completions(), 1u) << "request " << i;
        EXPECT_TRUE(NT_SUCCESS(requests[i]->Status())) << "request " << i << " status " << std::hex
                                                        << requests[i]->Status();
    }
    EXPECT_EQ(HoldersSeenFromSpB(kKey), 4u) << "every nexus of SP B holds the key, none of the hung SP";
}

}  // namespace
