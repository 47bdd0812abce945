// Locks, semaphores and condition variables as the drivers rely on them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "booted_base.h"
#include "torv_host.h"

namespace {

// Fixture for tests in which a check has to end the process; each such check runs in a child of
// its own.
class BaseLockDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(BaseLockDeathTest, TakingALockOfRankNotAboveAHeldOneAbortsNamingBoth) {
    struct Case {
        const char* name;
        // Rank 3 is below the held rank 5 and the other case equals it: both must abort, so only a
        // strictly higher rank may be taken.
        u32 rank;
        const char* message;
    } cases[] = {
        {"MpDeviceLock", 3,
         "taking MpDeviceLock \\(rank 3\\) while holding MpVolLock \\(rank 5\\)"},
        {"MpOtherVolLock", 5,
         "taking MpOtherVolLock \\(rank 5\\) while holding MpVolLock \\(rank 5\\)"},
    };
    for (const Case& c : cases) {
        // A lock of rank 1 is held as well, and both new ranks are above it. The message must
        // therefore name MpVolLock, the held lock that really stands in the way.
        EXPECT_DEATH(
            {
                TorvLock low;
                TorvLock vol;
                TorvLock second;
                TorvInitializeLock(&low, "MpLock", 1);
                TorvInitializeLock(&vol, "MpVolLock", 5);
                TorvInitializeLock(&second, c.name, c.rank);
                TorvGetLock(&low);
                TorvGetLock(&vol);
                TorvGetLock(&second);
            },
            c.message);
    }
}

TEST_F(BaseLockDeathTest, RetakingAHeldLockAborts) {
    // Taking the lock again also breaks the rank rule, 7 not being above 7, but this case has a
    // message of its own.
    EXPECT_DEATH(
        {
            TorvLock lock;
            TorvInitializeLock(&lock, "MpBusLock", 7);
            TorvGetLock(&lock);
            TorvGetLock(&lock);
        },
        "TorvGetLock: MpBusLock \\(rank 7\\) is already held by this thread");
}

TEST(BaseLock, IncreasingRanksNestAndReleaseInAnyOrder) {
    TorvLock locks[3];
    TorvInitializeLock(&locks[0], "GlobalLock", 1);
    TorvInitializeLock(&locks[1], "PathLock", 3);
    TorvInitializeLock(&locks[2], "VolLock", 5);
    for (TorvLock& lock : locks) {
        TorvGetLock(&lock);
    }
    // The lowest rank goes first, out of nesting order. Ranks restrict only the taking of locks.
    TorvPutLock(&locks[0]);
    TorvPutLock(&locks[2]);
    // Only rank 3 is held now, so rank 5 may be taken again.
    TorvGetLock(&locks[2]);
    TorvPutLock(&locks[2]);
    TorvPutLock(&locks[1]);
    // Nothing is held any more. A rank left behind in this thread's record would make taking rank
    // 1 abort.
    TorvGetLock(&locks[0]);
    TorvPutLock(&locks[0]);
    for (TorvLock& lock : locks) {
        TorvFreeLock(&lock);
    }
}

TEST(BaseSema, NonBlockingTakeReportsTheHolder) {
    TorvSema sema;
    TorvInitializeSema(&sema, "MpVolSema", 1);
    u64 holder = 0;
    u64 takerId = 0;
    // This thread takes the semaphore and ends without giving it back; the holder stays on record
    // after the thread is gone.
    std::thread taker([&] {
        TorvGetSema(&sema);
        takerId = UlkGetThreadId();
    });
    taker.join();
    EXPECT_NE(takerId, UlkGetThreadId());
    // 0 means not taken, and the holder's thread id comes back through the second argument.
    EXPECT_EQ(TorvTryGetSema(&sema, &holder), 0);
    EXPECT_EQ(holder, takerId);
    EXPECT_EQ(TorvSemaHolder(&sema), takerId);
    // Put by a thread that never took it, which a semaphore permits, unlike the ranked locks with
    // their per-thread record.
    TorvPutSema(&sema);
    EXPECT_EQ(TorvSemaHolder(&sema), 0u);
    EXPECT_EQ(TorvTryGetSema(&sema, &holder), 1);
    EXPECT_EQ(TorvSemaHolder(&sema), UlkGetThreadId());
    TorvPutSema(&sema);
    TorvFreeSema(&sema);
}

TEST(BaseCondVar, SleepReleasesItsLockAndWakeupWakesEverySleeper) {
    constexpr int kSleepers = 4;
    TorvLock lock;
    TorvCondVar cv;
    TorvInitializeLock(&lock, "MpLock", 1);
    TorvInitializeCondVar(&cv, "MpConfigChange");
    // Both counters are plain ints guarded by the lock; the last check of awake can do without it
    // because the sleepers have been joined.
    int asleep = 0;
    int awake = 0;
    std::vector<std::thread> sleepers;
    for (int i = 0; i < kSleepers; i++) {
        sleepers.emplace_back([&] {
            TorvGetLock(&lock);
            asleep++;
            TorvSleep(&cv, &lock);
            // The lock is held again, and its rank record with it.
            awake++;
            TorvPutLock(&lock);
        });
    }
    // Each sleeper counts itself under the lock and then sleeps on it: this thread can take the
    // lock only while they sleep, and sees them all once every one has let it go.
    for (;;) {
        TorvGetLock(&lock);
        if (asleep == kSleepers) {
            // Leaves the loop with the lock still held, so no sleeper can slip past its sleep
            // before the check of awake below.
            break;
        }
        TorvPutLock(&lock);
        std::this_thread::yield();
    }
    EXPECT_EQ(awake, 0);
    // One call must reach all four sleepers. Each needs the lock to return from its sleep, so none
    // goes on before the put that follows.
    TorvWakeup(&cv);
    TorvPutLock(&lock);
    for (std::thread& sleeper : sleepers) {
        sleeper.join();
    }
    EXPECT_EQ(awake, kSleepers);
    TorvFreeCondVar(&cv);
    TorvFreeLock(&lock);
}

TEST_F(BaseLockDeathTest, QueuesTakeElementsFromAnywhereAndRefuseOneAlreadyTaken) {
    TorvQueue queue;
    TorvQueueLink links[4];
    TorvInitializeQueue(&queue);
    EXPECT_EQ(TorvDequeue(&queue), nullptr);
    for (TorvQueueLink& link : links) {
        TorvEnqueue(&queue, &link);
    }
    // From 0, 1, 2, 3 this leaves 0, 1, 3, and taking the tail next leaves 0, 1.
    TorvDequeueLe(&queue, &links[2]);  // the middle
    TorvDequeueLe(&queue, &links[3]);  // the tail
    EXPECT_EQ(queue.Count, 2u);
    EXPECT_EQ(TorvQueueNext(TorvQueueHead(&queue)), &links[1]);
    EXPECT_EQ(TorvDequeue(&queue), &links[0]);
    // An element that was taken out can be queued again, and it must land behind element 1, the
    // new tail.
    TorvEnqueue(&queue, &links[3]);
    EXPECT_EQ(TorvDequeue(&queue), &links[1]);
    EXPECT_EQ(TorvDequeue(&queue), &links[3]);
    EXPECT_EQ(TorvDequeue(&queue), nullptr);
    // Emptying the queue has to clear the tail too, or the next enqueue would link to an element
    // already gone.
    EXPECT_EQ(queue.Tail, nullptr);
    TorvEnqueue(&queue, &links[0]);
    // The queue still holds element 0, so the refusal has to come from looking for the element and
    // not from finding the queue empty.
    EXPECT_DEATH(TorvDequeueLe(&queue, &links[2]),
                 "TorvDequeueLe: element 0x[0-9a-f]+ is not on queue");
}

struct TimedSleep {
    TorvCondVar Cv;
    TorvDaemon Daemon;
    TorvDaemonEntry Entry;
    u64 TimeoutUs = 0;
    // -1 is neither of the sleep's answers, 0 for woken and 1 for timed out, so it marks a sleep
    // that has not ended.
    std::atomic<int> Result{-1};
    std::atomic<u64> EndedAt{0};
};

// Runs on the daemon, so the test's thread stays free to move the clock or wake the sleeper. No
// lock goes with the sleep, hence the null.
void SleepWithTimeout(void* arg) {
    auto* s = static_cast<TimedSleep*>(arg);
    s->Result = TorvSleepTimeout(&s->Cv, nullptr, s->TimeoutUs);
    s->EndedAt = UlkPlatformGetTime();
}

class BaseTimedSleep : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        TorvInitializeCondVar(&sleep_.Cv, "TestCv");
        ASSERT_EQ(TorvCreateDaemon(&sleep_.Daemon, "TestDaemon"), 0);
    }
    void TearDown() override {
        // Destroyed before the condition variable is freed, because the daemon's work sleeps on
        // it.
        TorvDestroyDaemon(&sleep_.Daemon);
        TorvFreeCondVar(&sleep_.Cv);
        BootedBase::TearDown();
    }
    TimedSleep sleep_;
};

TEST_F(BaseTimedSleep, TimeoutEndsExactlyAtTheDeadlineAndAnEarlierWakeupIsNotRemembered) {
    TorvWakeup(&sleep_.Cv);  // nobody sleeps yet: nothing to remember
    sleep_.TimeoutUs = 5 * kSecondUs;
    u64 start = UlkPlatformGetTime();
    TorvEnqueueForDaemon(&sleep_.Daemon, &sleep_.Entry, SleepWithTimeout, &sleep_);
    TorvBaseWaitIdle();  // the daemon sleeps: asleep counts as idle
    // One nanosecond before the deadline the sleep must still hold.
    TorvClockAdvance(5 * kSecondNs - 1);
    EXPECT_EQ(sleep_.Result.load(), -1);
    TorvClockAdvance(1);
    EXPECT_EQ(sleep_.Result.load(), 1);
    EXPECT_EQ(sleep_.EndedAt.load(), start + 5 * kSecondNs);
}

TEST_F(BaseTimedSleep, WakeupEndsATimedSleepEarly) {
    sleep_.TimeoutUs = 10 * kSecondUs;
    TorvEnqueueForDaemon(&sleep_.Daemon, &sleep_.Entry, SleepWithTimeout, &sleep_);
    TorvBaseWaitIdle();
    TorvWakeup(&sleep_.Cv);
    TorvBaseWaitIdle();  // the woken daemon is busy again until its work ends
    // 0 tells a wakeup from a timeout.
    EXPECT_EQ(sleep_.Result.load(), 0);
    // The clock was never advanced, so the sleep ended at the very time the host started with, far
    // ahead of its 10 seconds.
    EXPECT_EQ(sleep_.EndedAt.load(), TORV_VIRTUAL_CLOCK_START_NS);
}

}  // namespace
