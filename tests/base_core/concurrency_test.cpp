// Many threads on the base's locks, semaphores, condition variables, daemons and timers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "booted_base.h"
#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

// Stresses the base's synchronization primitives from several threads and checks totals that hold
// under any scheduling. The lock, semaphore and condition-variable tests run without a booted
// base; the daemon, timer and command tests use a fixture that boots one on the virtual clock.
// Work handed to daemons is awaited with TorvBaseWaitIdle before results are read or daemons
// destroyed. The last part parks a command inside an extension and stops the extension around it,
// with flags under one mutex fixing the order of events between the threads.
constexpr int kThreads = 8;
// Must be even: the lock test expects exactly half of each thread's rounds to take the outer lock.
constexpr int kRounds = 2000;

TEST(BaseConcurrency, RankedLocksGuardSharedCountersAcrossThreads) {
    TorvLock outer, inner;
    TorvInitializeLock(&outer, "OuterLock", 1);
    TorvInitializeLock(&inner, "InnerLock", 2);
    // Plain integers on purpose: the locks are their only protection, so a failure of mutual
    // exclusion can show up as lost increments.
    u64 outerCount = 0, innerCount = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; i++) {
                // Adding t puts neighbouring threads in opposite branches, so nested and single
                // takes of the inner lock compete.
                if ((i + t) % 2 == 0) {
                    TorvGetLock(&outer);
                    outerCount++;
                    // Locks are taken in rising rank, 1 then 2, and no thread asks for the outer
                    // one while holding the inner, so the two branches cannot deadlock.
                    TorvGetLock(&inner);
                    innerCount++;
                    TorvPutLock(&inner);
                    TorvPutLock(&outer);
                } else {
                    TorvGetLock(&inner);
                    innerCount++;
                    TorvPutLock(&inner);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Each thread takes the outer branch 1000 times, so 8 threads give 8000; the inner counter
    // rises in both branches and reaches 16000.
    EXPECT_EQ(outerCount, u64(kThreads) * kRounds / 2);
    EXPECT_EQ(innerCount, u64(kThreads) * kRounds);
    TorvFreeLock(&inner);
    TorvFreeLock(&outer);
}

TEST(BaseConcurrency, ASemaphoreAdmitsItsCountAndRecordsItsHolder) {
    constexpr u32 kCount = 3;
    TorvSema sema;
    TorvInitializeSema(&sema, "PoolSema", kCount);
    std::atomic<int> inside{0};
    std::atomic<int> mostInside{0};
    std::atomic<int> holderMismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds / 4; i++) {
                u64 holder = 0;
                // 0 means the try failed and 1 that it took a unit. After a failure the blocking
                // take follows, so either way the thread holds exactly one unit below.
                if (TorvTryGetSema(&sema, &holder) == 0) {
                    // A failed take names a thread that holds it: never nobody, never the caller.
                    if (holder == 0 || holder == UlkGetThreadId()) {
                        holderMismatches++;
                    }
                    TorvGetSema(&sema);
                }
                int now = ++inside;
                int seen = mostInside.load();
                // Raises the recorded maximum without a lock. A failed exchange reloads seen, so
                // the loop ends once this thread has stored its value or another has stored one at
                // least as high.
                while (now > seen && !mostInside.compare_exchange_weak(seen, now)) {
                }
                // Has to come before the put: otherwise a thread admitted by that put could count
                // itself first and make inside read 4 with only 3 units out.
                --inside;
                TorvPutSema(&sema);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // An upper bound only, because the scheduler need not ever bring three threads inside
    // together.
    EXPECT_LE(mostInside.load(), int(kCount));
    EXPECT_EQ(holderMismatches.load(), 0);
    // Shows that the count is back to exactly 3: three tries succeed and the fourth fails. One
    // thread may hold several units.
    for (u32 i = 0; i < kCount; i++) {
        EXPECT_EQ(TorvTryGetSema(&sema, nullptr), 1);
    }
    EXPECT_EQ(TorvTryGetSema(&sema, nullptr), 0);
    for (u32 i = 0; i < kCount; i++) {
        TorvPutSema(&sema);
    }
    TorvFreeSema(&sema);
}

// A bounded buffer on one lock and two condition variables: a lost wake-up would hang it.
TEST(BaseConcurrency, SleepAndWakeupPassEveryItemThroughABoundedBuffer) {
    constexpr int kCapacity = 4;
    // Divides evenly by the 4 producers and the 4 consumers, 1000 items each, so the consumers
    // take exactly what is produced and none is left waiting.
    constexpr int kItems = 4000;
    TorvLock lock;
    TorvCondVar notEmpty, notFull;
    TorvInitializeLock(&lock, "BufferLock", 1);
    TorvInitializeCondVar(&notEmpty, "NotEmpty");
    TorvInitializeCondVar(&notFull, "NotFull");
    int buffered = 0;
    u64 consumed = 0, sum = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads / 2; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems / (kThreads / 2); i++) {
                TorvGetLock(&lock);
                // Checked again after each wake-up, since another producer may have filled the
                // free slot before this one got the lock back.
                while (buffered == kCapacity) {
                    TorvSleep(&notFull, &lock);
                }
                buffered++;
                sum += u64(t);
                // Sent with the lock held, so it cannot fall between a consumer's check of
                // buffered and its sleep.
                TorvWakeup(&notEmpty);
                TorvPutLock(&lock);
            }
        });
        threads.emplace_back([&] {
            for (int i = 0; i < kItems / (kThreads / 2); i++) {
                TorvGetLock(&lock);
                while (buffered == 0) {
                    TorvSleep(&notEmpty, &lock);
                }
                buffered--;
                consumed++;
                TorvWakeup(&notFull);
                TorvPutLock(&lock);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(consumed, u64(kItems));
    EXPECT_EQ(buffered, 0);
    TorvFreeCondVar(&notFull);
    TorvFreeCondVar(&notEmpty);
    TorvFreeLock(&lock);
}

// The queue entry is part of the item, so an item has to stay in place until the daemon has run
// it.
struct ProducerItem {
    TorvDaemonEntry Entry;
    int Producer;
    int Sequence;
    std::vector<int>* LastSeen;  // per producer; touched only on the daemon
    std::atomic<int>* OutOfOrder;
};

void CheckOrder(void* arg) {
    auto* item = static_cast<ProducerItem*>(arg);
    int& last = (*item->LastSeen)[item->Producer];
    // With last at 4, sequence 5 passes and 7 counts as one error. Storing 7 afterwards keeps a
    // single gap from being counted again at 8.
    if (item->Sequence != last + 1) {
        (*item->OutOfOrder)++;
    }
    last = item->Sequence;
}

using BaseConcurrencyBooted = BootedBase;

TEST_F(BaseConcurrencyBooted, ManyProducersKeepTheirOrderOnOneDaemon) {
    constexpr int kPerProducer = 500;
    TorvDaemon daemon;
    ASSERT_EQ(TorvCreateDaemon(&daemon, "SharedDaemon"), 0);
    // Starts at -1 so that sequence 0 is the expected first item.
    std::vector<int> lastSeen(kThreads, -1);
    std::atomic<int> outOfOrder{0};
    // Sized in full before any thread starts, so the addresses of queued entries do not change.
    std::vector<std::vector<ProducerItem>> items(kThreads, std::vector<ProducerItem>(kPerProducer));
    std::vector<std::thread> producers;
    for (int p = 0; p < kThreads; p++) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; i++) {
                ProducerItem& item = items[p][i];
                item.Producer = p;
                item.Sequence = i;
                item.LastSeen = &lastSeen;
                item.OutOfOrder = &outOfOrder;
                TorvEnqueueForDaemon(&daemon, &item.Entry, CheckOrder, &item);
            }
        });
    }
    for (std::thread& producer : producers) {
        producer.join();
    }
    // The joins ensure everything has been queued; this wait ensures the daemon has run it, and
    // only then may lastSeen be read here.
    TorvBaseWaitIdle();
    EXPECT_EQ(outOfOrder.load(), 0);
    for (int last : lastSeen) {
        EXPECT_EQ(last, kPerProducer - 1);
    }
    TorvDestroyDaemon(&daemon);
}

void CountFiring(void* arg) { static_cast<std::atomic<int>*>(arg)->fetch_add(1); }

TEST_F(BaseConcurrencyBooted, TimersArmedAndCancelledFromManyThreadsFireExactlyOnceEach) {
    constexpr int kPerThread = 200;
    std::atomic<int> fired{0};
    std::atomic<int> cancelled{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++) {
                // Delays run from 1000 to 50000 microseconds. Nobody advances the virtual clock
                // until the threads are joined, so arming and cancelling compete with each other,
                // not with expiry.
                u64 id = TorvTimeout(u64(1 + (i + t) % 50) * 1000, CountFiring, &fired);
                ASSERT_NE(id, 0u);
                // A timer counts as cancelled only if the cancel reports success; otherwise it is
                // expected to fire. Either way it adds one to the final sum.
                if (i % 3 == 0 && TorvTimeoutCancel(id) == 0) {
                    cancelled++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // One second is well past the longest delay of 50 milliseconds, so every timer still armed
    // becomes due.
    TorvClockAdvance(kSecondNs);
    EXPECT_EQ(fired.load() + cancelled.load(), kThreads * kPerThread);
    EXPECT_GT(cancelled.load(), 0);
}

// Daemons that hand work to each other through timers and semaphores, while test threads
// advance nothing: the wait for idleness must not return before the last hand-off has run.
struct Relay {
    TorvDaemon Daemons[4];
    TorvSema Gate;
    std::atomic<int> Finished{0};
};

struct Hop {
    Relay* R;
    int Daemon;
    int Left;
    TorvDaemonEntry Entry;  // on one daemon's queue at a time
};
// 256 hops, 64 starting on each of the four daemons.
Hop gHops[4][64];

void HopOn(void* arg);

void HopTimer(void* arg) {
    Hop* hop = static_cast<Hop*>(arg);
    TorvEnqueueForDaemon(&hop->R->Daemons[hop->Daemon], &hop->Entry, HopOn, hop);
}

// One step of a relay: pass the gate, then either finish or move to the next daemon through a
// timer. The single-unit gate makes the daemons' threads block on each other along the way.
void HopOn(void* arg) {
    Hop* hop = static_cast<Hop*>(arg);
    TorvGetSema(&hop->R->Gate);
    TorvPutSema(&hop->R->Gate);
    // Tests before it decrements, so a hop that starts with 20 moves on 20 times and finishes on
    // its 21st run.
    if (hop->Left-- == 0) {
        hop->R->Finished++;
        return;
    }
    // Set before the timer is armed, because from then on another thread may already be using the
    // hop.
    hop->Daemon = (hop->Daemon + 1) % 4;
    // A delay of 0 is due without any clock advance. Until it fires, the hop is on no daemon's
    // queue, so an idle wait that looked at the queues alone would return too early.
    TorvTimeout(0, HopTimer, hop);
}

TEST_F(BaseConcurrencyBooted, WaitIdleSeesTheEndOfEveryRelay) {
    Relay relay;
    TorvInitializeSema(&relay.Gate, "RelayGate", 1);
    for (int d = 0; d < 4; d++) {
        ASSERT_EQ(TorvCreateDaemon(&relay.Daemons[d], "RelayDaemon"), 0);
    }
    // A separate loop, because a hop on daemon 0 soon queues itself on daemon 1, which must exist
    // by then.
    for (int d = 0; d < 4; d++) {
        for (int s = 0; s < 64; s++) {
            gHops[d][s] = Hop{&relay, d, 20, {}};
            TorvEnqueueForDaemon(&relay.Daemons[d], &gHops[d][s].Entry, HopOn, &gHops[d][s]);
        }
    }
    TorvBaseWaitIdle();
    EXPECT_EQ(relay.Finished.load(), 4 * 64);
    for (int d = 3; d >= 0; d--) {
        TorvDestroyDaemon(&relay.Daemons[d]);
    }
    TorvFreeSema(&relay.Gate);
}

// ---- Commands across an extension's stop ---------------------------------------------------------
// "Sl": command 1 sleeps until it is woken, command 2 answers at once. Its Fini notes what a new
// command gets, then either wakes the sleeper, waits for it (VyreIocmdQuiesce) and frees what it
// uses, or leaves it.
struct SleepyExtension {
    TorvExtension Record{};
    std::mutex Mutex;
    std::condition_variable Cond;
    bool WakeAtFini = true;
    bool Sleeping = false;
    bool Woken = false;
    bool FiniRan = false;
    u32 RefusedAtFini = 0;
    bool Freed = false;            // what command 1 uses, freed by Fini after its wait
    bool FreedWhenWoken = false;
    bool RegisteredWhenWoken = false;

    // One shared instance, because Iocmd and Fini are plain function pointers that carry no
    // context.
    static SleepyExtension& The() {
        static SleepyExtension extension;
        return extension;
    }
    void Reset() {
        Record = TorvExtension{};
        std::strcpy(Record.Name, "Sl");
        Record.Iocmd = Iocmd;
        Record.Fini = Fini;
        WakeAtFini = true;
        Sleeping = Woken = FiniRan = Freed = FreedWhenWoken = RegisteredWhenWoken = false;
        RefusedAtFini = 0;
    }
    void Wake() {
        std::lock_guard<std::mutex> guard(Mutex);
        Woken = true;
        Cond.notify_all();
    }
    // Takes the flag as a member pointer and tests it under the mutex, so a flag set before the
    // call is seen at once.
    void WaitFor(bool SleepyExtension::*flag) {
        std::unique_lock<std::mutex> lock(Mutex);
        Cond.wait(lock, [&] { return this->*flag; });
    }
    static u32 Iocmd(u32 command, void*, u32) {
        SleepyExtension& x = The();
        if (command != 1) {
            return 0;
        }
        {
            std::unique_lock<std::mutex> lock(x.Mutex);
            x.Sleeping = true;
            x.Cond.notify_all();
            x.Cond.wait(lock, [&] { return x.Woken; });
            // Read before the mutex is released, so it tells whether Fini had gone past its wait
            // while this command was still running.
            x.FreedWhenWoken = x.Freed;
        }
        // The lookup is made between the two locked sections, so the extension's mutex is not held
        // during a call into the base.
        bool registered = TorvBaseFindExtension("Sl") != nullptr;
        std::lock_guard<std::mutex> guard(x.Mutex);
        x.RegisteredWhenWoken = registered;
        return 0;
    }
    static void Fini() {
        SleepyExtension& x = The();
        x.RefusedAtFini = VyreIocmd("Sl", 2, nullptr, 0);
        if (x.WakeAtFini) {
            x.Wake();
            // The wake must come first, or this would wait for a command that nobody wakes. The
            // mutex must be free here too, because the woken command needs it to finish.
            VyreIocmdQuiesce(&x.Record);
            std::lock_guard<std::mutex> guard(x.Mutex);
            x.Freed = true;
            return;
        }
        std::lock_guard<std::mutex> guard(x.Mutex);
        // Reports that Fini ran while the command is still asleep, leaving the wait for it to the
        // base.
        x.FiniRan = true;
        x.Cond.notify_all();
    }
};

class BaseCommandStop : public BaseConcurrencyBooted {
protected:
    void SetUp() override {
        BaseConcurrencyBooted::SetUp();
        SleepyExtension& x = SleepyExtension::The();
        x.Reset();
        // The static record is reset before it is registered again. It has no Init, which
        // TorvBaseInitExtensions does not count as a failure.
        ASSERT_EQ(TorvRegisterExtension(&x.Record), 0);
        ASSERT_EQ(TorvBaseInitExtensions(), 0u);
    }
};

TEST_F(BaseCommandStop, AStoppingExtensionRefusesNewCommandsAndItsFiniWaitsForTheOnesItWoke) {
    SleepyExtension& x = SleepyExtension::The();
    // Starts as a value command 1 does not return, so the final 0 proves that the command
    // completed.
    std::atomic<u32> status{~0u};
    std::thread sleeper([&] { status = VyreIocmd("Sl", 1, nullptr, 0); });
    // The stop may begin only once command 1 is inside the handler; sent later, it would be
    // refused and there would be nothing to wait for.
    x.WaitFor(&SleepyExtension::Sleeping);
    TorvBaseFiniExtensions();
    sleeper.join();
    EXPECT_EQ(x.RefusedAtFini, (u32)VYRE_NO_SUCH_EXTENSION);
    EXPECT_FALSE(x.FreedWhenWoken) << "the Fini went on while the command ran";
    EXPECT_EQ(status.load(), 0u);
    EXPECT_EQ(VyreIocmd("Sl", 2, nullptr, 0), (u32)VYRE_NO_SUCH_EXTENSION);
}

TEST_F(BaseCommandStop, TheBaseFinishesAnExtensionOnlyOnceItsLastCommandEnded) {
    SleepyExtension& x = SleepyExtension::The();
    x.WakeAtFini = false;
    std::thread sleeper([] { VyreIocmd("Sl", 1, nullptr, 0); });
    x.WaitFor(&SleepyExtension::Sleeping);
    // Runs on its own thread because it blocks until the sleeping command ends, and this thread is
    // the one that wakes it.
    auto stop = std::async(std::launch::async, [] { TorvBaseFiniExtensions(); });
    x.WaitFor(&SleepyExtension::FiniRan);
    x.Wake();
    sleeper.join();
    stop.get();
    // The command looked its extension up after waking, when Fini had already run, and must still
    // have found it registered.
    EXPECT_TRUE(x.RegisteredWhenWoken) << "the base let go of the extension while a command ran";
    EXPECT_EQ(TorvBaseExtensionCount(), 0u);
}

}  // namespace
