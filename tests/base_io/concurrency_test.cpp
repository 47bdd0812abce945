// Many threads sending host requests through a stack of layers at once, synchronously and
// asynchronously, with requests kept and sent again from a daemon.
#include <thread>

#include "base_io_support.h"

namespace {

using IoConcurrency = BaseIo;

// Twelve threads write and read back their own blocks while another sends inquiries and usage
// notifications. TA keeps each completion once, so requests also cross its daemon thread on the
// way up.
TEST_F(IoConcurrency, ManySendersThroughTwoLayersGetTheirOwnDataBack) {
    TA.ClaimNative = true;
    TA.DispatchMode = Mode::KeepOnce;
    TB.ClaimExported = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* top = TB.Over(TA.Over(native));
    ASSERT_NE(top, nullptr);
    constexpr int kThreads = 12;
    constexpr int kRounds = 40;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; round++) {
                // Each thread owns 64 blocks and uses 40, so ranges do not overlap: thread 11 in
                // round 39 uses 11 * 64 + 39 = 743, well under the reported 4096 blocks.
                u64 lba = static_cast<u64>(i) * 64 + round;
                // Wraps at 256: thread 11 in round 39 gives 380, stored as 124. The read back
                // expects this same seed.
                u8 seed = static_cast<u8>(i * 31 + round);
                HostSrb write(0x2A, lba, 1, false);
                write.Fill(Pattern(kBlock, seed));
                if (round % 2 == 0) {
                    if (write.SubmitSync(top) != STATUS_SUCCESS) mismatches++;
                } else {
                    if (write.SubmitAsync(top) != STATUS_PENDING) mismatches++;
                    // Blocks while Completions is still 0. It must come before write leaves scope,
                    // since its buffers belong to the request.
                    write.Completions.wait(0);
                    if (write.Status.load() != STATUS_SUCCESS) mismatches++;
                }
                HostSrb read(0x28, lba, 1, true);
                if (read.SubmitAsync(top) != STATUS_PENDING) mismatches++;
                read.Completions.wait(0);
                // Covers a failed read as well: Data starts zeroed and would not match the
                // pattern.
                if (read.Data != Pattern(kBlock, seed)) mismatches++;
            }
        });
    }
    threads.emplace_back([&] {
        for (int round = 0; round < kRounds; round++) {
            u8 inquiry[255];
            if (UlkInquiry(native, inquiry, nullptr) != 0) mismatches++;
            // Even rounds raise and odd rounds release. One thread does both, so 40 rounds give 20
            // of each and the paging count must end at 0.
            TorvHostRaiseUsageNotification(top, DeviceUsageTypePaging, round % 2 == 0);
        }
    });
    for (std::thread& thread : threads) thread.join();
    TorvBaseWaitIdle();
    EXPECT_EQ(mismatches.load(), 0);
    // A request lost or completed twice on the way would show up as a wrong open count here.
    EXPECT_EQ(TorvBaseDeviceOpenRequests(top), 0u);
    EXPECT_EQ(TorvBaseDeviceOpenRequests(native), 0u);
    EXPECT_EQ(native->Usage[TORV_USAGE_PAGING], 0u);
    EXPECT_TRUE(TA.PrivateIntact.load());
    EXPECT_TRUE(TB.PrivateIntact.load());
}

// Eight threads keep sending reads while the device is removed beneath them; each read has to come
// back with one of two statuses.
TEST_F(IoConcurrency, RemovalWhileSendersRunEndsEveryRequest) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* top = TA.Over(native);
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
        threads.emplace_back([&, i] {
            while (!stop.load()) {
                // Before the removal a read succeeds; after it, it is refused or ends as not sent.
                HostSrb read(0x28, static_cast<u64>(i), 1, true);
                NTSTATUS status = read.SubmitSync(top);
                if (status != STATUS_SUCCESS && status != STATUS_NO_SUCH_DEVICE) unexpected++;
                finished++;
            }
        });
    }
    while (finished.load() < 100) std::this_thread::yield();
    // Reached after at least 100 reads have finished, so the removal starts with the senders fully
    // under way.
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    TorvBaseWaitIdle();
    // Set after the removal has had its first attempt, so that attempt really competes with open
    // reads.
    stop = true;
    for (std::thread& thread : threads) thread.join();
    // The layer's Unrecognize refuses while reads are open on its device; the retries on the base
    // clock finish the removal once the senders are gone.
    for (int i = 0; i < 3 && TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0) != 0; i++) {
        TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecondNs);
    }
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
}

// A host sender's admission and an unexport's count of the open requests never interleave: once
// the unexport succeeded no sender reaches the layer, and every later send is refused.
TEST_F(IoConcurrency, AnUnexportAmongHostSendersLetsNoneInAfterIt) {
    TA.ClaimNative = true;
    TestTarget target;
    TorvDev* native = Attach(target);
    TorvDev* top = TA.Over(native);
    std::atomic<bool> unexported{false};
    std::atomic<int> admittedAfter{0};
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 400; round++) {
                // Sampled before the send: a read begun earlier may rightly succeed, so just those
                // begun after the unexport can count as admitted too late.
                bool after = unexported.load();
                HostSrb read(0x28, static_cast<u64>(i), 1, true);
                NTSTATUS status = read.SubmitSync(top);
                if (status == STATUS_SUCCESS && after) admittedAfter++;
                sent++;
                // Opens gaps between requests, giving the unexport loop a chance to find the
                // device with none open.
                std::this_thread::yield();
            }
        });
    }
    while (sent.load() < 40) std::this_thread::yield();
    // Stays -1 until an unexport succeeds, which the assertion after the join relies on.
    int dispatchedAtUnexport = -1;
    // Bounded, so a device that is busy at every try fails the test instead of hanging it.
    for (int tries = 0; tries < 100000 && dispatchedAtUnexport < 0; tries++) {
        if (TorvUnexportDevice(top) == nullptr) {
            // Read as soon as the unexport succeeds. If the count is unchanged after the senders
            // finish, no request reached the layer in between.
            dispatchedAtUnexport = TA.Dispatches.load();
            unexported = true;
        }
    }
    for (std::thread& thread : threads) thread.join();
    TorvBaseWaitIdle();
    ASSERT_GE(dispatchedAtUnexport, 0) << "the senders never left the device idle";
    EXPECT_EQ(TA.Dispatches.load(), dispatchedAtUnexport);
    EXPECT_EQ(admittedAfter.load(), 0);
    EXPECT_EQ(TorvBaseDeviceOpenRequests(top), 0u);
}

}  // namespace
