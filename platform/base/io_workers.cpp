// The threads of the request and device layer: completion threads, which run Done callbacks and
// host completions and may block, and the one PnP thread, which offers and removes devices in
// order.
//
// Posted work counts as outstanding for TorvBaseWaitIdle from its posting until it returns, and
// runs as tracked base work, so that a callback blocked in a base wait hands its unit back.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "io_internal.h"

namespace {

struct Job {
    TorvIoWork Work;
    void* Arg;
};

class WorkQueue;
thread_local WorkQueue* tPool = nullptr;  // the pool whose thread this is

// A queue of work and the threads that run it: no more threads running at once than the machine
// has CPUs (more only contend for the queue), but work that blocks in a base wait lets another
// thread take the queue meanwhile, so that no work waits for a thread while the running ones
// wait for it.
class WorkQueue {
public:
    WorkQueue(u32 maxThreads, u32 wide) : mMaxThreads(maxThreads), mWide(wide) {}

    void Post(TorvIoWork work, void* arg) {
        TorvIdleAcquire();
        std::lock_guard<std::mutex> guard(mMutex);
        mJobs.push_back(Job{work, arg});
        if (!AddThreadIfNeededLocked()) {
            mCond.notify_one();
        }
    }

    // A thread of this pool begins or ends a base wait.
    void BeginWait() {
        std::lock_guard<std::mutex> guard(mMutex);
        mWaiting++;
        AddThreadIfNeededLocked();
    }
    void EndWait() {
        std::lock_guard<std::mutex> guard(mMutex);
        mWaiting--;
    }

    bool RunsOnThisThread() {
        std::lock_guard<std::mutex> guard(mMutex);
        for (const std::thread& thread : mThreads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                return true;
            }
        }
        return false;
    }

    void Stop() {
        std::vector<std::thread> threads;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mStopping = true;
            mCond.notify_all();
            threads.swap(mThreads);
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::lock_guard<std::mutex> guard(mMutex);
        for (size_t i = 0; i < mJobs.size(); i++) {
            TorvIdleRelease();
        }
        mJobs.clear();
        mIdle = 0;
        mStopping = false;
    }

private:
    // Queued work with no idle thread for it gets a new one while fewer than mWide run.
    bool AddThreadIfNeededLocked() {
        if (mIdle >= mJobs.size() || mThreads.size() >= mMaxThreads || mThreads.size() - mWaiting >= mWide) {
            return false;
        }
        mThreads.emplace_back([this] { Run(); });
        return true;
    }

    void Run() {
        tPool = this;
        TorvWaitNotice notice{[](void* pool) { static_cast<WorkQueue*>(pool)->BeginWait(); },
                              [](void* pool) { static_cast<WorkQueue*>(pool)->EndWait(); }, this};
        TorvSetWaitNotice(&notice);
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mIdle++;
            mCond.wait(lock, [this] { return mStopping || !mJobs.empty(); });
            mIdle--;
            if (mStopping) {
                TorvSetWaitNotice(nullptr);
                return;
            }
            Job job = mJobs.front();
            mJobs.pop_front();
            lock.unlock();
            {
                TorvTrackedScope tracked;
                job.Work(job.Arg);
            }
            TorvIdleRelease();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mCond;
    std::deque<Job> mJobs;
    std::vector<std::thread> mThreads;
    size_t mIdle = 0;
    size_t mWaiting = 0;  // threads in a base wait
    bool mStopping = false;
    const u32 mMaxThreads;
    const u32 mWide;
};

constexpr u32 kMaxCompletionThreads = 64;

WorkQueue& Completions() {
    static WorkQueue* queue = new WorkQueue(kMaxCompletionThreads, std::max(2u, std::thread::hardware_concurrency()));
    return *queue;
}

WorkQueue& Pnp() {
    static WorkQueue* queue = new WorkQueue(1, 1);
    return *queue;
}

}  // namespace

void TorvIoPostCompletion(TorvIoWork work, void* arg) { Completions().Post(work, arg); }

void TorvIoPostPnp(TorvIoWork work, void* arg) { Pnp().Post(work, arg); }

namespace {

struct PnpMark {
    std::mutex Mutex;
    std::condition_variable Cond;
    bool Reached = false;
};

// The mark is shared: the waiter may return and go before this call has let go of it.
void ReachMark(void* arg) {
    std::unique_ptr<std::shared_ptr<PnpMark>> mark(static_cast<std::shared_ptr<PnpMark>*>(arg));
    std::lock_guard<std::mutex> guard((*mark)->Mutex);
    (*mark)->Reached = true;
    (*mark)->Cond.notify_all();
}

}  // namespace

void TorvIoWaitPnp(void) {
    if (Pnp().RunsOnThisThread()) {
        TorvBaseAbort("TorvIoWaitPnp: called on the PnP thread, which would wait for itself");
    }
    auto mark = std::make_shared<PnpMark>();
    TorvIoPostPnp(ReachMark, new std::shared_ptr<PnpMark>(mark));
    if (tPool != nullptr) {
        tPool->BeginWait();
    }
    {
        std::unique_lock<std::mutex> lock(mark->Mutex);
        mark->Cond.wait(lock, [&] { return mark->Reached; });
    }
    if (tPool != nullptr) {
        tPool->EndWait();
    }
}

void TorvIoStopWorkers(void) {
    Pnp().Stop();
    Completions().Stop();
}
