// Daemons: one named thread each, running its work in queue order. The work queue is made of
// the callers' own 40-byte entries, so enqueuing never allocates and never fails. An entry is
// taken off the queue before its work runs, so the work may queue its own entry again.
#include <pthread.h>

#include <cstring>
#include <thread>

#include "base_core.h"
#include "torv_host.h"

namespace {

// Each daemon joins a mutex-guarded queue to one thread: TorvEnqueueForDaemon links an entry and
// signals, and Run unlinks it and calls its work with the mutex released. An idleness unit goes
// with the entry from enqueue until its work returns, so queued and running work both count as
// outstanding. A book under its own mutex links the live daemons for the report at base stop and
// holds the injected creation failure. TorvDestroyDaemon lets the queue drain before it joins the
// thread and clears the handle.
constexpr u64 kQueuedMark = 0x4445554555514E44ull;  // in Reserved while the entry is queued

struct DaemonImpl {
    std::mutex Mutex;
    std::condition_variable Cond;
    TorvQueue Queue;
    bool Stopping = false;
    std::thread Thread;
    char Name[32];
    DaemonImpl* NextLive = nullptr;
    DaemonImpl* PrevLive = nullptr;
};

struct DaemonBook {
    std::mutex Mutex;
    DaemonImpl* Live = nullptr;
    bool FailArmed = false;
    u32 CreatesBeforeFailure = 0;
};

// Never deleted, so it stays usable while static objects are being destroyed.
DaemonBook& TheBook() {
    static DaemonBook* book = new DaemonBook;
    return *book;
}

void Run(DaemonImpl* impl) {
    char threadName[16];
    // Linux limits a thread name to 16 bytes with its terminator, so a longer daemon name is cut
    // to 15 characters here; impl->Name keeps up to 31 for the logs.
    std::strncpy(threadName, impl->Name, sizeof threadName - 1);
    threadName[sizeof threadName - 1] = '\0';
    pthread_setname_np(pthread_self(), threadName);

    std::unique_lock<std::mutex> lock(impl->Mutex);
    for (;;) {
        impl->Cond.wait(lock, [impl] { return impl->Queue.Head != nullptr || impl->Stopping; });
        TorvQueueLink* link = TorvDequeue(&impl->Queue);
        if (link == nullptr) {
            return;  // stopping and drained
        }
        TorvDaemonEntry* entry = TORV_CONTAINING_RECORD(link, TorvDaemonEntry, Link);
        // The entry is last touched here, before the unlock: after it, another thread may queue
        // the entry again and overwrite Work and Arg, or the work may free it.
        entry->Reserved = 0;
        TorvDaemonWork work = entry->Work;
        void* arg = entry->Arg;
        lock.unlock();
        {
            TorvTrackedScope tracked;
            work(arg);
        }
        // Work that queues its entry again has already taken a new unit, so the count does not
        // drop to zero in between.
        TorvIdleRelease();  // the unit taken when the entry was queued
        lock.lock();
    }
}

// One-shot countdown: armed with 2, two creations pass, the third fails and disarms it, and the
// fourth passes.
bool CreateFailsNow() {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    if (!book.FailArmed) {
        return false;
    }
    if (book.CreatesBeforeFailure > 0) {
        book.CreatesBeforeFailure--;
        return false;
    }
    book.FailArmed = false;
    return true;
}

void Register(DaemonImpl* impl) {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    impl->NextLive = book.Live;
    if (book.Live != nullptr) {
        book.Live->PrevLive = impl;
    }
    book.Live = impl;
}

void Unregister(DaemonImpl* impl) {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    if (impl->PrevLive != nullptr) {
        impl->PrevLive->NextLive = impl->NextLive;
    } else {
        book.Live = impl->NextLive;
    }
    if (impl->NextLive != nullptr) {
        impl->NextLive->PrevLive = impl->PrevLive;
    }
}

}  // namespace

int TorvCreateDaemon(TorvDaemon* daemon, const char* name) {
    daemon->Impl = nullptr;
    if (CreateFailsNow()) {
        TorvLogMessage(VYRE_LOG_ERROR, "TorvCreateDaemon %s: creation failure injected.",
                       name != nullptr ? name : "(unnamed)");
        return 1;
    }
    DaemonImpl* impl = new DaemonImpl;
    TorvInitializeQueue(&impl->Queue);
    std::strncpy(impl->Name, name != nullptr ? name : "(unnamed)", sizeof impl->Name - 1);
    impl->Name[sizeof impl->Name - 1] = '\0';
    try {
        // Run may start at once and uses Queue and Name, so both are set up before this.
        impl->Thread = std::thread(Run, impl);
    } catch (const std::system_error&) {
        TorvLogMessage(VYRE_LOG_ERROR, "TorvCreateDaemon %s: no thread.", impl->Name);
        delete impl;
        return 1;
    }
    Register(impl);
    daemon->Impl = impl;
    return 0;
}

void TorvDestroyDaemon(TorvDaemon* daemon) {
    DaemonImpl* impl = static_cast<DaemonImpl*>(daemon->Impl);
    if (impl == nullptr) {
        TorvBaseAbort("TorvDestroyDaemon: daemon %p was not created", static_cast<void*>(daemon));
    }
    if (impl->Thread.get_id() == std::this_thread::get_id()) {
        TorvBaseAbort("TorvDestroyDaemon: %s cannot destroy itself", impl->Name);
    }
    {
        // Setting the flag under the mutex keeps Run from missing the wakeup between its check and
        // its sleep.
        std::lock_guard<std::mutex> guard(impl->Mutex);
        impl->Stopping = true;
        impl->Cond.notify_one();
    }
    // Joined without the mutex, which Run needs to drain the queue.
    impl->Thread.join();
    Unregister(impl);
    daemon->Impl = nullptr;
    delete impl;
}

void TorvEnqueueForDaemon(TorvDaemon* daemon, TorvDaemonEntry* entry, TorvDaemonWork work,
                          void* arg) {
    DaemonImpl* impl = static_cast<DaemonImpl*>(daemon->Impl);
    if (impl == nullptr) {
        TorvBaseAbort("TorvEnqueueForDaemon: daemon %p was not created or is destroyed",
                      static_cast<void*>(daemon));
    }
    std::lock_guard<std::mutex> guard(impl->Mutex);
    // Linking a queued entry twice would corrupt the list. Reserved is read even on first use, so
    // callers must initialize it.
    if (entry->Reserved == kQueuedMark) {
        TorvBaseAbort("TorvEnqueueForDaemon: entry %p is already queued (%s)",
                      static_cast<void*>(entry), impl->Name);
    }
    entry->Work = work;
    entry->Arg = arg;
    entry->Reserved = kQueuedMark;
    TorvIdleAcquire();
    TorvEnqueue(&impl->Queue, &entry->Link);
    impl->Cond.notify_one();
}

void TorvInjectDaemonCreateFailure(u32 afterCreates) {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    book.FailArmed = true;
    book.CreatesBeforeFailure = afterCreates;
}

void TorvDaemonResetInjection(void) {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    book.FailArmed = false;
    book.CreatesBeforeFailure = 0;
}

void TorvDaemonReportLeftovers(void) {
    DaemonBook& book = TheBook();
    std::lock_guard<std::mutex> guard(book.Mutex);
    // Holding the book's mutex keeps each record alive during the walk, since destruction
    // unregisters before deleting.
    for (DaemonImpl* impl = book.Live; impl != nullptr; impl = impl->NextLive) {
        TorvLogMessage(VYRE_LOG_WARNING, "Base stop: daemon %s was never destroyed.", impl->Name);
    }
}
