// Daemons, timers, the virtual clock and the wait for idleness.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "booted_base.h"
#include "torv_host.h"

namespace {

// ---- Daemons ----------------------------------------------------------------------------------
struct Step {
    std::vector<int>* Order;
    int Id;
    // Runs left after the first one: a step with 2 here runs three times in all.
    int Requeues;
    TorvDaemon* Daemon;
    // The entry lies inside the step, so the step must live until its last run is over.
    TorvDaemonEntry Entry;
};

// Runs on the daemon's thread. It queues the very entry it is being run from, which relies on the
// daemon being done with an entry before it calls the entry's function.
void RecordStep(void* arg) {
    auto* step = static_cast<Step*>(arg);
    step->Order->push_back(step->Id);
    if (step->Requeues > 0) {
        // Counted down before the enqueue, so the next run sees the smaller number and the chain
        // ends at zero.
        step->Requeues--;
        TorvEnqueueForDaemon(step->Daemon, &step->Entry, RecordStep, step);
    }
}

// Holds a daemon until the test has queued everything, so that the order seen is the queue's.
void WaitAtGate(void* arg) { TorvGetSema(static_cast<TorvSema*>(arg)); }

// Fixture whose daemon is blocked from its first item on. A test queues its steps, puts gate_ once
// to let them run, and reads order_ only after an idle wait or a destroy.
class BaseDaemon : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        TorvInitializeSema(&gate_, "Gate", 0);
        ASSERT_EQ(TorvCreateDaemon(&daemon_, "MpTestDaemon"), 0);
        // Queued before any step and after the semaphore is set up with a count of 0, because the
        // daemon may run it at once and has to block in it.
        TorvEnqueueForDaemon(&daemon_, &gateEntry_, WaitAtGate, &gate_);
    }
    void TearDown() override {
        // A destroy leaves Impl null, so a test that has destroyed the daemon itself is not
        // followed by a second destroy here.
        if (daemon_.Impl != nullptr) {
            TorvPutSema(&gate_);  // a test that failed early may not have opened it
            TorvDestroyDaemon(&daemon_);
        }
        // Comes after the destroy, since the gate item may wait on this semaphore until the daemon
        // has run out its queue.
        TorvFreeSema(&gate_);
        BootedBase::TearDown();
    }
    TorvSema gate_;
    TorvDaemon daemon_;
    TorvDaemonEntry gateEntry_;
    std::vector<int> order_;  // written by the daemon only, read once it is idle or gone
};

TEST_F(BaseDaemon, WorkRunsInQueueOrderAndAnItemCanQueueItselfAgain) {
    Step steps[4] = {{&order_, 1, 0, &daemon_, {}},
                     {&order_, 2, 2, &daemon_, {}},
                     {&order_, 3, 0, &daemon_, {}},
                     {&order_, 4, 0, &daemon_, {}}};
    for (Step& step : steps) {
        // With the gate shut, all four steps stand in the queue before the first runs. Without it,
        // step 2 could run and queue itself ahead of steps 3 and 4.
        TorvEnqueueForDaemon(&daemon_, &step.Entry, RecordStep, &step);
    }
    TorvPutSema(&gate_);
    TorvBaseWaitIdle();
    // Step 2 goes to the tail each time it runs.
    EXPECT_EQ(order_, (std::vector<int>{1, 2, 3, 4, 2, 2}));
}

// Step 2 queues itself once more while the daemon is draining, and the destroy must still run that
// late item: 1, 2, 3, then 2 again.
TEST_F(BaseDaemon, DestroyRunsWhatIsQueuedFirst) {
    Step steps[3] = {
        {&order_, 1, 0, &daemon_, {}}, {&order_, 2, 1, &daemon_, {}}, {&order_, 3, 0, &daemon_, {}}};
    for (Step& step : steps) {
        TorvEnqueueForDaemon(&daemon_, &step.Entry, RecordStep, &step);
    }
    TorvPutSema(&gate_);
    // No idle wait comes first, so the destroy itself has to wait for the work. The daemon is gone
    // when it returns, which makes order_ readable without a lock.
    TorvDestroyDaemon(&daemon_);
    EXPECT_EQ(order_, (std::vector<int>{1, 2, 3, 2}));
    EXPECT_EQ(daemon_.Impl, nullptr);
}

using BaseDaemonCreation = BootedBase;

TEST_F(BaseDaemonCreation, FailureIsInjectable) {
    TorvDaemon daemons[3];
    // With 1, the next creation still succeeds and the one after it fails. The failure is then
    // used up, so the third succeeds. TorvInjectTimeoutFailure(1) differs: there the very next
    // arming fails.
    TorvInjectDaemonCreateFailure(1);
    EXPECT_EQ(TorvCreateDaemon(&daemons[0], "First"), 0);
    EXPECT_NE(TorvCreateDaemon(&daemons[1], "Second"), 0);
    EXPECT_EQ(TorvCreateDaemon(&daemons[2], "Third"), 0);
    // Only the two daemons that were created are destroyed; the second never came into being.
    TorvDestroyDaemon(&daemons[2]);
    TorvDestroyDaemon(&daemons[0]);
}

// ---- Timers -----------------------------------------------------------------------------------
struct Firing {
    std::atomic<int> Count{0};
    std::atomic<u64> Time{0};
    std::atomic<u64> Thread{0};
};

// Timer callback shared by the timer tests. Count is raised last, so a reader that sees the new
// count also sees the time and thread of that firing.
void RecordFiring(void* arg) {
    auto* firing = static_cast<Firing*>(arg);
    firing->Time = UlkPlatformGetTime();
    firing->Thread = UlkGetThreadId();
    firing->Count++;
}

using BaseTimer = BootedBase;

TEST_F(BaseTimer, FiresWhenTheClockReachesItsTimeAndNotBeforeOnAnotherThread) {
    Firing firing;
    u64 armedAt = UlkPlatformGetTime();
    // Timeouts are given in microseconds, while the clock is read and advanced in nanoseconds. An
    // id of 0 means that arming failed.
    ASSERT_NE(TorvTimeout(10 * kSecondUs, RecordFiring, &firing), 0u);
    // A timer that is not yet due does not count as work, so this returns at once instead of
    // waiting for it.
    TorvBaseWaitIdle();
    EXPECT_EQ(firing.Count.load(), 0);
    // One nanosecond short of the due time; the next advance supplies exactly that one.
    TorvClockAdvance(10 * kSecondNs - 1);
    EXPECT_EQ(firing.Count.load(), 0);
    TorvClockAdvance(1);
    // Read with no wait in between: the advance returns only after the callbacks it made due have
    // run.
    EXPECT_EQ(firing.Count.load(), 1);
    EXPECT_EQ(firing.Time.load(), armedAt + 10 * kSecondNs);
    EXPECT_NE(firing.Thread.load(), UlkGetThreadId());
}

TEST_F(BaseTimer, AnAdvancePastTheDueTimeFiresAtTheDueTime) {
    Firing firing;
    u64 armedAt = UlkPlatformGetTime();
    ASSERT_NE(TorvTimeout(3 * kSecondUs, RecordFiring, &firing), 0u);
    // The clock halts at 3 s for the callback and then goes on to 7 s. The callback therefore
    // reads its due time, and the test reads the full advance afterwards.
    TorvClockAdvance(7 * kSecondNs);
    EXPECT_EQ(firing.Count.load(), 1);
    EXPECT_EQ(firing.Time.load(), armedAt + 3 * kSecondNs);
    EXPECT_EQ(UlkPlatformGetTime(), armedAt + 7 * kSecondNs);
}

TEST_F(BaseTimer, CancelAnswersZeroOnlyBeforeTheCallbackStarted) {
    Firing cancelled, fired;
    u64 early = TorvTimeout(kSecondUs, RecordFiring, &cancelled);
    u64 late = TorvTimeout(kSecondUs, RecordFiring, &fired);
    ASSERT_NE(early, 0u);
    ASSERT_NE(late, 0u);
    ASSERT_NE(early, late);
    // Zero means the timer was taken back and its callback will not run. Any other answer means
    // there was nothing left to stop, be it cancelled, fired or never armed.
    EXPECT_EQ(TorvTimeoutCancel(early), 0);
    EXPECT_NE(TorvTimeoutCancel(early), 0);  // nothing left to cancel
    // Both timers had the same due time, so passing it shows that the cancel removed only its own.
    TorvClockAdvance(2 * kSecondNs);
    EXPECT_EQ(cancelled.Count.load(), 0);
    EXPECT_EQ(fired.Count.load(), 1);
    EXPECT_NE(TorvTimeoutCancel(late), 0);
    // 0 is the id a failed arming returns, and cancelling it must not look like a success.
    EXPECT_NE(TorvTimeoutCancel(0), 0);
}

TEST_F(BaseTimer, ArmingFailureIsInjectable) {
    Firing firing;
    TorvInjectTimeoutFailure(1);
    EXPECT_EQ(TorvTimeout(kSecondUs, RecordFiring, &firing), 0u);
    EXPECT_NE(TorvTimeout(kSecondUs, RecordFiring, &firing), 0u);
    // Just one firing is expected, from the second arming; the failed one must leave nothing
    // behind.
    TorvClockAdvance(kSecondNs);
    EXPECT_EQ(firing.Count.load(), 1);
}

TEST_F(BaseTimer, ALateCancelIsInjectable) {
    Firing firing;
    u64 id = TorvTimeout(kSecondUs, RecordFiring, &firing);
    // Makes the next cancel answer as if the callback had already started. The timer stays armed
    // and still fires, so callers can be tested on losing that race.
    TorvInjectLateTimeoutCancel(1);
    EXPECT_EQ(TorvTimeoutCancel(id), 1);
    TorvClockAdvance(kSecondNs);
    EXPECT_EQ(firing.Count.load(), 1);
    id = TorvTimeout(kSecondUs, RecordFiring, &firing);
    // The injection was used up by the cancel above, so this one really removes the timer and
    // Count stays at 1.
    EXPECT_EQ(TorvTimeoutCancel(id), 0);
    TorvClockAdvance(kSecondNs);
    EXPECT_EQ(firing.Count.load(), 1);
}

// A periodic callout that re-arms itself runs at every period of a long advance, each time
// seeing the clock at its own due time.
struct Periodic {
    std::vector<u64> Times;  // written on the timer thread, read once idle
};

// Arms the next period from the time it runs at. That is its own due time on the virtual clock, so
// the periods do not drift.
void PeriodicCallout(void* arg) {
    auto* periodic = static_cast<Periodic*>(arg);
    periodic->Times.push_back(UlkPlatformGetTime());
    TorvTimeout(10 * kSecondUs, PeriodicCallout, periodic);
}

TEST_F(BaseTimer, ALongAdvancePlaysOutEveryPeriod) {
    Periodic periodic;
    u64 start = UlkPlatformGetTime();
    TorvTimeout(10 * kSecondUs, PeriodicCallout, &periodic);
    // The sixth period falls exactly on the end of the advance and is included, giving firings at
    // 10, 20, 30, 40, 50 and 60 seconds.
    TorvClockAdvance(60 * kSecondNs);
    std::vector<u64> expected;
    for (u64 i = 1; i <= 6; i++) {
        expected.push_back(start + i * 10 * kSecondNs);
    }
    EXPECT_EQ(periodic.Times, expected);
}

// The host runs on the real clock: a timer due now still runs on the timer thread, and a timed
// sleep ends on its own.
TEST(BaseRealClock, ATimerDueNowRunsElsewhereAndATimedSleepEnds) {
    // Null options select the real clock, which the next line confirms.
    ASSERT_EQ(TorvBaseStart(nullptr), 0);
    ASSERT_EQ(TorvClockIsVirtual(), 0);
    Firing firing;
    ASSERT_NE(TorvTimeout(0, RecordFiring, &firing), 0u);
    // A timer that is already due counts as work, so the wait covers its callback.
    TorvBaseWaitIdle();
    EXPECT_EQ(firing.Count.load(), 1);
    EXPECT_NE(firing.Thread.load(), UlkGetThreadId());
    TorvCondVar cv;
    TorvInitializeCondVar(&cv, "RealCv");
    u64 before = UlkPlatformGetTime();
    // Nobody wakes the condition variable, so the answer is 1 for a timeout. 1000 microseconds are
    // the 1,000,000 nanoseconds checked below, a lower bound only, as a real sleep may run longer.
    EXPECT_EQ(TorvSleepTimeout(&cv, nullptr, 1000), 1);
    EXPECT_GE(UlkPlatformGetTime() - before, 1000000u);
    TorvClockSleep(1000);
    TorvFreeCondVar(&cv);
    TorvBaseStop();
}

// ---- Idleness ---------------------------------------------------------------------------------
struct Chain {
    TorvDaemon First;
    TorvDaemon Second;
    TorvDaemonEntry FirstEntry;
    TorvDaemonEntry SecondEntry;
    // Zero makes the timer due at once, so one idle wait sees the whole chain; a larger delay
    // parks the chain until the clock is advanced.
    u64 DelayUs = 0;
    std::atomic<int> Done{0};
};

void ChainEnd(void* arg) { static_cast<Chain*>(arg)->Done++; }

// Queues the last link from within the timer callback, so new work exists before this work ends
// and the idle wait finds no gap between the two.
void ChainTimer(void* arg) {
    auto* chain = static_cast<Chain*>(arg);
    TorvEnqueueForDaemon(&chain->Second, &chain->SecondEntry, ChainEnd, chain);
}

void ChainStart(void* arg) {
    auto* chain = static_cast<Chain*>(arg);
    // A failed ASSERT only leaves this callback; the test goes on and then also finds Done at 0.
    ASSERT_NE(TorvTimeout(chain->DelayUs, ChainTimer, chain), 0u);
}

class BaseIdle : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        ASSERT_EQ(TorvCreateDaemon(&chain_.First, "FirstDaemon"), 0);
        ASSERT_EQ(TorvCreateDaemon(&chain_.Second, "SecondDaemon"), 0);
    }
    void TearDown() override {
        TorvDestroyDaemon(&chain_.Second);
        TorvDestroyDaemon(&chain_.First);
        BootedBase::TearDown();
    }
    Chain chain_;
};

TEST_F(BaseIdle, WaitsForChainedDaemonTimerDaemonWork) {
    TorvEnqueueForDaemon(&chain_.First, &chain_.FirstEntry, ChainStart, &chain_);
    // One wait has to follow three hops: the first daemon, the timer thread, then the second
    // daemon. Looking at each of them once would end too early.
    TorvBaseWaitIdle();
    EXPECT_EQ(chain_.Done.load(), 1);
}

TEST_F(BaseIdle, ATimerNotYetDueLeavesTheHostIdleUntilTheClockGetsThere) {
    chain_.DelayUs = 2 * kSecondUs;
    TorvEnqueueForDaemon(&chain_.First, &chain_.FirstEntry, ChainStart, &chain_);
    TorvBaseWaitIdle();
    EXPECT_EQ(chain_.Done.load(), 0);
    TorvClockAdvance(2 * kSecondNs);
    // The advance waits for the daemon work that the timer queued as well as for the timer itself,
    // hence no idle wait before this.
    EXPECT_EQ(chain_.Done.load(), 1);
}

struct Blocked {
    TorvSema Sema;
    // Zero stands for still asleep, which works because the virtual clock does not start at zero.
    std::atomic<u64> SleptUntil{0};
    std::atomic<int> Done{0};
};

void TakeSema(void* arg) {
    auto* blocked = static_cast<Blocked*>(arg);
    TorvGetSema(&blocked->Sema);
    blocked->Done++;
}

// Sleeps on the virtual clock, so it ends only when the test advances the time.
void DelayTwoSeconds(void* arg) {
    auto* blocked = static_cast<Blocked*>(arg);
    TorvClockSleep(2 * kSecondNs);
    blocked->SleptUntil = UlkPlatformGetTime();
}

TEST_F(BaseIdle, ADaemonBlockedInABaseWaitIsIdleUntilWoken) {
    Blocked blocked;
    TorvInitializeSema(&blocked.Sema, "SyncSema", 0);
    TorvEnqueueForDaemon(&chain_.First, &chain_.FirstEntry, TakeSema, &blocked);
    TorvEnqueueForDaemon(&chain_.Second, &chain_.SecondEntry, DelayTwoSeconds, &blocked);
    // Taken after the daemon may already have gone to sleep, yet equal to the time the sleep
    // began, since only an advance moves the clock.
    u64 start = UlkPlatformGetTime();
    TorvBaseWaitIdle();
    EXPECT_EQ(blocked.Done.load(), 0);
    EXPECT_EQ(blocked.SleptUntil.load(), 0u);
    // The semaphore's count goes straight to the waiter, which is busy before this returns.
    TorvPutSema(&blocked.Sema);
    TorvBaseWaitIdle();
    EXPECT_EQ(blocked.Done.load(), 1);
    // The put above moved no time, so the second daemon still sleeps until this advance reaches
    // its deadline.
    TorvClockAdvance(2 * kSecondNs);
    EXPECT_EQ(blocked.SleptUntil.load(), start + 2 * kSecondNs);
    TorvFreeSema(&blocked.Sema);
}

TEST_F(BaseIdle, BusyWorkKeepsTheHostBusy) {
    std::atomic<bool> waiting{false};
    std::atomic<bool> released{false};
    // Entered on the test's thread before the other one starts; otherwise the wait could find the
    // host idle before that thread has run at all.
    TorvBaseBusyEnter();
    std::thread completion([&] {
        while (!waiting.load()) {
            std::this_thread::yield();
        }
        for (int i = 0; i < 1000; i++) {
            std::this_thread::yield();  // long enough for a wait that ignores busy work to end
        }
        // Set before leaving, because the leave may end the wait and the test reads the flag right
        // after it.
        released = true;
        TorvBaseBusyLeave();
    });
    waiting = true;
    TorvBaseWaitIdle();
    EXPECT_TRUE(released.load());
    completion.join();
}

}  // namespace
