// The threads of the request and device layer: completion threads, which run Done callbacks and
// host completions and may block, and the one PnP thread, which offers and removes devices in
// order.
//
// Posted work counts as outstanding for TorvBaseWaitIdle from its posting until it returns, and
// runs as tracked base work, so that a callback blocked in a base wait hands its unit back.
#include <condition_variable>
#include <deque>
#include <thread>

#include "io_internal.h"

namespace {

struct Job {
    TorvIoWork Work;
    void* Arg;
};

class WorkQueue {
public:
    explicit WorkQueue(u32 maxThreads) : mMaxThreads(maxThreads) {}

    void Post(TorvIoWork work, void* arg) {
        TorvIdleAcquire();
        std::lock_guard<std::mutex> guard(mMutex);
        mJobs.push_back(Job{work, arg});
        // Work may block for as long as other work takes to run: never let it wait for a thread.
        if (mIdle < mJobs.size() && mThreads.size() < mMaxThreads) {
            mThreads.emplace_back([this] { Run(); });
        } else {
            mCond.notify_one();
        }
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
    void Run() {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            mIdle++;
            mCond.wait(lock, [this] { return mStopping || !mJobs.empty(); });
            mIdle--;
            if (mStopping) {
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
    bool mStopping = false;
    const u32 mMaxThreads;
};

constexpr u32 kMaxCompletionThreads = 64;

WorkQueue& Completions() {
    static WorkQueue* queue = new WorkQueue(kMaxCompletionThreads);
    return *queue;
}

WorkQueue& Pnp() {
    static WorkQueue* queue = new WorkQueue(1);
    return *queue;
}

}  // namespace

void TorvIoPostCompletion(TorvIoWork work, void* arg) { Completions().Post(work, arg); }

void TorvIoPostPnp(TorvIoWork work, void* arg) { Pnp().Post(work, arg); }

void TorvIoFlushPnp(void) {
    struct Marker {
        std::mutex Mutex;
        std::condition_variable Cond;
        bool Ran = false;
    } marker;
    TorvIoPostPnp(
        [](void* arg) {
            auto* m = static_cast<Marker*>(arg);
            std::lock_guard<std::mutex> guard(m->Mutex);
            m->Ran = true;
            m->Cond.notify_all();
        },
        &marker);
    std::unique_lock<std::mutex> lock(marker.Mutex);
    marker.Cond.wait(lock, [&] { return marker.Ran; });
}

void TorvIoStopWorkers(void) {
    Pnp().Stop();
    Completions().Stop();
}
