// The verifying writer: eight writers, each with several requests outstanding, write blocks
// stamped with their LBA, generation and writer to blocks of their own and read them back, while
// a fault loop fails, hangs and restores paths, host buses and array ports of the volume, and
// removes and re-adds a path. At the end every acknowledged write reads back as last written,
// every request completed exactly once, nothing is outstanding, every path is alive again after
// the healing and the periodic tests, and each path failure raised one dead and one alive event.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 0;
constexpr u32 kWriters = 8;
constexpr u32 kWindow = 4;        // requests each writer keeps outstanding
constexpr u32 kSlots = 12;        // blocks each writer owns
constexpr u32 kFirstLba = 1024;   // clear of block 0, which path tests read
constexpr u32 kOpsPerWriter = 400;
constexpr u32 kRounds = 18;

// The content of a block written with generation gen (0: never written, all zeros).
std::vector<u8> Stamp(u32 lba, u64 gen, u32 writer) {
    std::vector<u8> block(SIM_BLOCK_SIZE, 0);
    if (gen == 0) {
        return block;
    }
    for (u32 word = 0; word < SIM_BLOCK_SIZE / 8; word++) {
        u64 value = (static_cast<u64>(lba) << 40) ^ (gen << 12) ^ (static_cast<u64>(writer) << 4) ^ word ^
                    0x9E3779B97F4A7C15ull * (word + 1);
        std::memcpy(&block[word * 8], &value, 8);
    }
    return block;
}

// Where the writers stand, for the fault loop: it lets them run for a number of completions or
// until none can go on without the clock, and pauses them (no new request is sent) while it moves
// the clock or adds and removes devices.
class WriterGate {
public:
    void Pause() {
        std::lock_guard<std::mutex> guard(mutex_);
        paused_ = true;
    }
    // Returns once every writer held at the gate has gone on, so that none still counts as
    // stuck when the writers are next watched.
    void Resume() {
        std::unique_lock<std::mutex> lock(mutex_);
        paused_ = false;
        changed_.notify_all();
        changed_.wait(lock, [this] { return held_ == 0; });
    }
    // Writer side.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (paused_) {
            stuck_++;
            held_++;
            changed_.notify_all();
            changed_.wait(lock);
            stuck_--;
            held_--;
        }
        changed_.notify_all();
    }
    void Waiting(bool waiting) {
        std::lock_guard<std::mutex> guard(mutex_);
        stuck_ += waiting ? 1 : -1;
        changed_.notify_all();
    }
    void Completed() {
        std::lock_guard<std::mutex> guard(mutex_);
        completed_++;
        changed_.notify_all();
    }
    void Finished() {
        std::lock_guard<std::mutex> guard(mutex_);
        finished_++;
        changed_.notify_all();
    }
    // Fault-loop side: true when every writer has finished.
    bool RunFor(u64 completions) {
        std::unique_lock<std::mutex> lock(mutex_);
        u64 target = completed_ + completions;
        changed_.wait(lock, [&] { return completed_ >= target || stuck_ + finished_ == kWriters; });
        return finished_ == kWriters;
    }
    u64 CompletedCount() {
        std::lock_guard<std::mutex> guard(mutex_);
        return completed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool paused_ = false;
    u32 stuck_ = 0;     // writers waiting for a request, or held at the gate
    u32 held_ = 0;      // writers held at the gate
    u32 finished_ = 0;
    u64 completed_ = 0;
};

// One writer's blocks: the generation last acknowledged, and those of failed writes since, any of
// which the array may hold.
struct Slot {
    u64 acked = 0;
    std::set<u64> maybe;
    u64 next = 1;
    bool busy = false;
};

struct Op {
    std::unique_ptr<MpIoRequest> request;
    u32 slot;
    bool write;
    u64 gen;
};

class MpVerifyingWriterTest : public MpIoTest {
protected:
    static u32 Lba(u32 writer, u32 slot) { return kFirstLba + writer * kSlots + slot; }

    // Every claimed path of every volume.
    static std::vector<size_t> AllPaths() {
        std::vector<size_t> paths;
        for (u64 lun = 0; lun < kMpE2eVolumes; lun++) {
            for (size_t path : PathsOf(lun)) {
                paths.push_back(path);
            }
        }
        return paths;
    }
    static bool AllAlive() {
        for (size_t i : AllPaths()) {
            MpDevice* path = Native(i) != nullptr ? PathOf(i) : nullptr;
            if (path == nullptr || path->dead != 0) {
                return false;
            }
        }
        return true;
    }

    void Writer(u32 writer) {
        std::mt19937 random(100 + writer);
        std::vector<Slot> slots(kSlots);
        std::deque<Op> inflight;
        u32 sent = 0;
        auto reap = [&](Op& op) {
            gate_.Waiting(true);
            op.request->WaitCompleted();
            gate_.Waiting(false);
            Slot& slot = slots[op.slot];
            bool ok = NT_SUCCESS(op.request->Status());
            u32 lba = Lba(writer, op.slot);
            if (op.write) {
                if (ok) {
                    slot.acked = op.gen;
                    slot.maybe.clear();
                    acked_.fetch_add(1);
                } else {
                    slot.maybe.insert(op.gen);
                    failedWrites_.fetch_add(1);
                }
            } else if (ok) {
                // No write of the block is outstanding: it holds the last acknowledged write, or
                // one that failed after it.
                std::vector<u64> candidates(slot.maybe.begin(), slot.maybe.end());
                candidates.push_back(slot.acked);
                bool matched = false;
                for (u64 gen : candidates) {
                    if (op.request->Data() == Stamp(lba, gen, writer)) {
                        slot.acked = gen;
                        slot.maybe.clear();
                        matched = true;
                        break;
                    }
                }
                if (!matched) {
                    mismatches_.fetch_add(1);
                }
                verifiedReads_.fetch_add(1);
            }
            slot.busy = false;
            done_[writer].push_back(std::move(op.request));
            gate_.Completed();
        };
        while (sent < kOpsPerWriter) {
            gate_.Pass();
            if (inflight.size() == kWindow) {
                reap(inflight.front());
                inflight.pop_front();
                continue;
            }
            u32 first = random() % kSlots;
            u32 s = first;
            while (slots[s].busy) {
                s = (s + 1) % kSlots;
            }
            Slot& slot = slots[s];
            slot.busy = true;
            Op op{std::make_unique<MpIoRequest>(), s, random() % 4 != 0, 0};
            if (op.write) {
                op.gen = slot.next++;
                op.request->ReadWrite(false, Lba(writer, s), 1).Fill(Stamp(Lba(writer, s), op.gen, writer));
            } else {
                op.request->ReadWrite(true, Lba(writer, s), 1);
            }
            op.request->SubmitAsync(volumeDevice_);
            inflight.push_back(std::move(op));
            sent++;
        }
        while (!inflight.empty()) {
            reap(inflight.front());
            inflight.pop_front();
        }
        final_[writer] = std::move(slots);
        gate_.Finished();
    }

    // Moves the clock with the writers held back, so that the host can become idle at each stop.
    void Advance(u64 seconds) {
        gate_.Pause();
        TorvClockAdvance(seconds * kSecond);
        gate_.Resume();
    }

    // Ends the faults: rules gone, links up, the removed path back; then the periodic tests revive
    // every path.
    void Heal() {
        gate_.Pause();
        SimClearFaults(Net());
        for (size_t i : AllPaths()) {
            SimSetLink(Net(), PathScope(i), 1);
        }
        SetLinks(true);
        for (u32 port = 0; port < 2; port++) {
            SimSetLink(Net(), SimScope{SIM_SCOPE_PORT, 0, Info(0).Array, Info(MpE2ePath(0, port, 0)).Port, 0}, 1);
        }
        if (removed_ != SIZE_MAX) {
            ASSERT_NE(Reattach(removed_), nullptr);
            removed_ = SIZE_MAX;
        }
        for (u32 step = 0; step < 200 && !AllAlive(); step++) {
            TorvClockAdvance(MpExt.mode.periodicInterval * kSecond);
        }
        ASSERT_TRUE(AllAlive()) << "the periodic tests revive every healed path";
        gate_.Resume();
    }

    // Removes a path with the writers held back. A removal that met a request still finishing on
    // the path is tried again on the base clock, so the clock moves until the path is gone.
    static bool RemoveDrained(size_t path) {
        TorvDev* native = Native(path);
        if (Remove(path)) {
            return true;
        }
        for (u32 attempt = 0; attempt < 120; attempt++) {
            TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecond);
            TorvBaseWaitIdle();
            if (Settle(path, native)) {
                return true;
            }
        }
        return false;
    }

    // One fault of the loop, on the volume's paths, their host buses or their array ports.
    void Inject(u32 round, std::mt19937& random) {
        std::vector<size_t> paths = PathsOf(kLun);
        size_t path = paths[random() % paths.size()];
        const SimPathInfo& info = Info(path);
        switch (round % 6) {
        case 0:
            Fault(PathScope(path), SIM_ANY_OPCODE, SIM_FAULT_TRANSPORT, 4);
            break;
        case 1:
            Fault(PathScope(path), SIM_ANY_OPCODE, SIM_FAULT_HANG, 3);
            break;
        case 2:
            SimSetLink(Net(), PathScope(path), 0);
            break;
        case 3:
            SimSetLink(Net(), BusScope(info.Bus), 0);
            break;
        case 4:
            SimSetLink(Net(), SimScope{SIM_SCOPE_PORT, 0, info.Array, info.Port, 0}, 0);
            Fault(SimScope{SIM_SCOPE_INITIATOR, info.Initiator, 0, 0, 0}, 0x2A, SIM_FAULT_TRANSPORT, 2);
            break;
        case 5:
            gate_.Pause();
            ASSERT_TRUE(RemoveDrained(path)) << "removal under load drains the path";
            removed_ = path;
            gate_.Resume();
            break;
        }
    }

    WriterGate gate_;
    std::vector<std::unique_ptr<MpIoRequest>> done_[kWriters];
    std::vector<Slot> final_[kWriters];
    std::atomic<u32> acked_{0};
    std::atomic<u32> failedWrites_{0};
    std::atomic<u32> verifiedReads_{0};
    std::atomic<u32> mismatches_{0};
    size_t removed_ = SIZE_MAX;
    TorvDev* volumeDevice_ = nullptr;  // the writers' target; read before they start
};

TEST_F(MpVerifyingWriterTest, EveryAcknowledgedWriteReadsBackWhileFaultsComeAndGo) {
    volumeDevice_ = VolumeDevice(kLun);
    std::vector<std::thread> writers;
    for (u32 w = 0; w < kWriters; w++) {
        writers.emplace_back([this, w] { Writer(w); });
    }
    std::mt19937 random(11);
    bool finished = false;
    u32 rounds = 0;
    for (u32 round = 0; round < kRounds && !finished; round++, rounds++) {
        Inject(round, random);
        if (HasFatalFailure()) {
            break;
        }
        finished = gate_.RunFor(40);
        Advance(1 + random() % 35);
        finished = gate_.RunFor(40);
        if (round % 2 == 1) {
            Heal();
        }
    }
    Heal();
    // The writers finish; requests that wait for the clock (hung, parked) get it.
    for (u32 step = 0; step < 1000 && !finished; step++) {
        finished = gate_.RunFor(kWriters * kWindow);
        if (!finished) {
            Advance(MpExt.mode.periodicInterval);
        }
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(finished);
    TorvBaseWaitIdle();

    // Exactly once, nothing left over.
    for (u32 w = 0; w < kWriters; w++) {
        ASSERT_EQ(done_[w].size(), kOpsPerWriter);
        for (const auto& request : done_[w]) {
            EXPECT_EQ(request->Completions(), 1u);
        }
    }
    EXPECT_EQ(TorvQueueHead(&MpExt.notDone), nullptr);
    for (u64 lun = 0; lun < kMpE2eVolumes; lun++) {
        ExpectNoLoad(Vol(lun));
    }
    EXPECT_TRUE(AllAlive());

    // Every block holds its last acknowledged write (or a failed one after it).
    EXPECT_EQ(mismatches_.load(), 0u);
    EXPECT_GT(acked_.load(), kWriters * kOpsPerWriter / 2);
    for (u32 w = 0; w < kWriters; w++) {
        for (u32 s = 0; s < kSlots; s++) {
            const Slot& slot = final_[w][s];
            MpIoRequest read;
            read.ReadWrite(true, Lba(w, s), 1);
            ASSERT_EQ(read.SubmitSync(volumeDevice_), STATUS_SUCCESS);
            bool matched = read.Data() == Stamp(Lba(w, s), slot.acked, w);
            for (u64 gen : slot.maybe) {
                matched = matched || read.Data() == Stamp(Lba(w, s), gen, w);
            }
            EXPECT_TRUE(matched) << "writer " << w << " block " << Lba(w, s) << " generation " << slot.acked;
        }
    }

    // One dead and one alive event per path failure; a path removed while dead may keep its
    // dead event unanswered.
    std::map<void*, int> balance;
    for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
        if (entry.MessageId == MP_MSG_PATH_DEAD) {
            balance[entry.Object]++;
        } else if (entry.MessageId == MP_MSG_PATH_ALIVE) {
            balance[entry.Object]--;
        }
    }
    const std::vector<TorvDev*>& natives = TorvMachineNatives();
    std::set<void*> present(natives.begin(), natives.end());
    u32 failures = 0;
    for (const auto& [object, open] : balance) {
        if (present.count(object) != 0) {
            EXPECT_EQ(open, 0) << "path " << TorvDevToTorvUserDev(static_cast<TorvDev*>(object))->Name;
        } else {
            EXPECT_TRUE(open == 0 || open == 1);
        }
    }
    for (const TorvEventEntry& entry : EventsWithId(MP_MSG_PATH_DEAD)) {
        failures += present.count(entry.Object) != 0 ? 1 : 0;
    }
    EXPECT_GT(failures, 0u) << "the faults killed paths";
    EXPECT_EQ(rounds, kRounds) << "every fault came while the writers ran";
    RecordProperty("acknowledged_writes", static_cast<int>(acked_.load()));
    RecordProperty("failed_writes", static_cast<int>(failedWrites_.load()));
    RecordProperty("verified_reads", static_cast<int>(verifiedReads_.load()));
    RecordProperty("path_failures", static_cast<int>(failures));
}

}  // namespace
