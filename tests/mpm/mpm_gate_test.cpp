// The writer-preferring gate: readers share it, a writer has it alone, a waiting writer holds
// off new readers until it has passed, and its lock keeps the active-passive ranks.
#include <atomic>
#include <thread>
#include <vector>

#include "booted_base.h"
#include "mpm_gate.h"

namespace {

using namespace mpm;

// The test thread holds the gate so that helper threads have to wait, and AwaitWaiting() confirms
// from the gate's own counts that they do before anything is released. This makes the order of
// events certain without timed sleeps. The last test checks the lock rank by expecting the process
// to die.
class MpmGateTest : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        MpRWSemaInit(&gate, "MpmVolRWSema");
    }
    void TearDown() override {
        MpRWSemaFree(&gate);
        BootedBase::TearDown();
    }
    // Waits until the gate's counts show the expected waiters.
    void AwaitWaiting(i32 writers, i32 readers) {
        // Loops without a limit, so the awaited counts must be ones that last, which holds while
        // the caller keeps the gate. The lock is dropped before yielding so that the other thread
        // can queue.
        for (;;) {
            TorvGetLock(&gate.lock);
            bool there = gate.writersWaiting == writers && gate.readersWaiting == readers;
            TorvPutLock(&gate.lock);
            if (there) return;
            std::this_thread::yield();
        }
    }
    MpRWSema gate;
};

TEST_F(MpmGateTest, ReadersShareAWriterWaitsForThemAll) {
    MpRWSemaTakeReader(&gate);
    EXPECT_EQ(MpRWSemaTryReader(&gate), 1);
    EXPECT_EQ(MpRWSemaTryWriter(&gate), 0);
    std::atomic<int> writerIn{0};
    std::thread writer([&] {
        MpRWSemaTakeWriter(&gate);
        writerIn = 1;
        MpRWSemaReleaseWriter(&gate);
    });
    // Without this the writer might not have reached the gate yet, and finding it outside after
    // the first release would prove nothing.
    AwaitWaiting(1, 0);
    MpRWSemaReleaseReader(&gate);
    EXPECT_EQ(writerIn.load(), 0) << "one reader is still in";
    MpRWSemaReleaseReader(&gate);
    writer.join();
    EXPECT_EQ(writerIn.load(), 1);
    EXPECT_EQ(MpRWSemaTryWriter(&gate), 1);
    EXPECT_EQ(MpRWSemaTryReader(&gate), 0);
    MpRWSemaReleaseWriter(&gate);
}

TEST_F(MpmGateTest, AWaitingWriterHoldsOffNewReadersUntilItHasPassed) {
    MpRWSemaTakeReader(&gate);
    std::vector<char> order;
    TorvLock orderLock;
    TorvInitializeLock(&orderLock, "order", 2);
    auto note = [&](char c) {
        TorvGetLock(&orderLock);
        order.push_back(c);
        TorvPutLock(&orderLock);
    };
    std::thread writer([&] {
        MpRWSemaTakeWriter(&gate);
        note('W');
        MpRWSemaReleaseWriter(&gate);
    });
    AwaitWaiting(1, 0);
    EXPECT_EQ(MpRWSemaTryReader(&gate), 0) << "a writer waits";
    std::thread reader([&] {
        MpRWSemaTakeReader(&gate);
        note('R');
        MpRWSemaReleaseReader(&gate);
    });
    // Both must be queued before the release; otherwise the order could come from thread timing
    // instead of the gate's preference for writers.
    AwaitWaiting(1, 1);
    MpRWSemaReleaseReader(&gate);
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
    TorvFreeLock(&orderLock);
}

TEST_F(MpmGateTest, TheGateIsNeverTakenUnderALockOfHigherRank) {
    TorvLock timeoutIds;
    TorvInitializeLock(&timeoutIds, "TimeoutIdsLock", MP_RANK_TIMEOUT_IDS);
    // The statement runs in a child process, so this process never holds the lock and can free it
    // below. The expected text is the gate's name from SetUp().
    EXPECT_DEATH(
        {
            TorvGetLock(&timeoutIds);
            MpRWSemaTakeReader(&gate);
        },
        "MpmVolRWSema");
    TorvFreeLock(&timeoutIds);
}

}  // namespace
