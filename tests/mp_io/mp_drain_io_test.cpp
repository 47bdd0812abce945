// Removal of paths under a stream of successes that finish without the volume lock: readers of a
// volume without a weight keep their paths busy while the paths are removed one after another and
// attached again. Each removal's drain must end (its last completion wakes it), no read fails,
// and every read is counted once on the volume device's record.
#include <chrono>
#include <thread>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u32 kReaders = 4;
constexpr u32 kRounds = 24;

class MpDrainIoTest : public MpIoTest {
protected:
    // The removal's drain sleeps in a base wait, which counts as idle, so the removal may still
    // be under way when Remove answers; true once the device is gone (within a minute: the
    // readers keep the drain busy, and a loaded machine runs it slowly).
    static bool RemoveUnderLoad(size_t path) {
        TorvDev* native = Native(path);
        if (Remove(path)) {
            return true;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
            TorvBaseWaitIdle();
            if (Settle(path, native)) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(MpDrainIoTest, RemovalsDrainPathsWhileTheirSuccessesCountThemselvesWithoutTheLock) {
    MpVol* vol = Vol(0);
    TorvGetLock(&vol->MpVolLock);
    vol->mode.priority = 0;  // no weight: a success changes only atomic counts
    TorvPutLock(&vol->MpVolLock);
    MpDevice* record = vol->volumeDevice;
    TorvDev* device = record->pathDevice;
    u32 doneBefore = record->arrivalsDone;

    std::atomic<bool> stop{false};
    std::atomic<u32> reads{0};
    std::atomic<u32> failures{0};
    std::vector<std::thread> readers;
    for (u32 t = 0; t < kReaders; t++) {
        readers.emplace_back([&, t] {
            while (!stop.load()) {
                MpIoRequest read;
                NTSTATUS status = read.ReadWrite(true, 2048 + 64 * t, 8).SubmitSync(device);
                (NT_SUCCESS(status) ? reads : failures).fetch_add(1);
            }
        });
    }
    std::vector<size_t> paths = PathsOf(0);
    for (u32 round = 0; round < kRounds && !HasFailure(); round++) {
        size_t path = paths[round % paths.size()];
        u32 seen = reads.load();
        while (reads.load() < seen + 50) {
            std::this_thread::yield();  // the path carries reads when its removal begins
        }
        EXPECT_TRUE(RemoveUnderLoad(path)) << "round " << round << ": the drain of the removal ends";
        EXPECT_NE(Reattach(path), nullptr);
    }
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    TorvBaseWaitIdle();

    EXPECT_EQ(failures.load(), 0u) << "a removal drains the path before it goes";
    EXPECT_EQ(record->arrivalsDone - doneBefore, reads.load()) << "every read is counted once";
    EXPECT_EQ(record->arrivals, 0u);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->outstanding, 0u) << MpPathName(path);
        EXPECT_EQ(path->arrivals, 0u) << MpPathName(path);
        if (MpBus* bus = path->bus) {
            EXPECT_EQ(bus->outstanding, 0u);
            EXPECT_EQ(bus->readBlocks, 0u);
        }
    }
}

}  // namespace
