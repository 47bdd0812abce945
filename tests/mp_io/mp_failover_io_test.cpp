// Failover of real I/O: a failed request defers its path and goes to another one through the
// quick-retry daemon, then through the test daemon, which retests the failed path, restores the
// volume's other paths and fails the request only when none is left; a synchronous sender runs
// all of it on its own thread; requests for every path reach every path, dead ones included.
#include <future>
#include <random>
#include <thread>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 0;

class MpFailoverIoTest : public MpIoTest {
protected:
    static void SetPolicy(u32 policy) {
        MpVol* vol = Vol(kLun);
        TorvGetLock(&vol->MpVolLock);
        vol->mode.policy = policy;
        TorvPutLock(&vol->MpVolLock);
    }
    static MpDevice* LowestIndexPath() {
        MpDevice* lowest = nullptr;
        for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext) {
            if (lowest == nullptr || path->index < lowest->index) {
                lowest = path;
            }
        }
        return lowest;
    }
    static size_t MachinePathOf(const MpDevice* record) {
        for (size_t i : PathsOf(kLun)) {
            if (PathOf(i) == record) {
                return i;
            }
        }
        ADD_FAILURE() << "not a path of the volume";
        return 0;
    }
    static u32 Count(u32 (*field)(const MpDevice*)) {
        u32 count = 0;
        for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext) {
            count += field(path);
        }
        return count;
    }
    static u32 DeadPaths() { return Count([](const MpDevice* p) { return p->dead; }); }
    static u32 DeferredPaths() { return Count([](const MpDevice* p) { return p->deferred; }); }

    static std::unique_ptr<MpIoRequest> Write(u32 lba = 8) {
        auto request = std::make_unique<MpIoRequest>();
        request->ReadWrite(false, lba, 4);
        return request;
    }
};

TEST_F(MpFailoverIoTest, AFailedRequestDefersItsPathAndTheQuickRetryPlacesItElsewhere) {
    MpLogMask |= MP_LOG_PATH_DEFERRED;
    TorvClockAdvance(5 * kSecond);  // tests from here on stamp a later second than recognition's
    SetPolicy(MP_POLICY_ARRIVAL_FIRST);
    MpDevice* first = LowestIndexPath();
    u64 testedAtBoot = first->lastTest;
    u32 doneAtBoot = first->pathDone;
    Fault(LunScope(kLun), 0x2A, SIM_FAULT_TRANSPORT, 1);

    auto request = Write();
    request->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(request->Succeeded());
    // Deferred, not retested: the quick retry only chooses again.
    EXPECT_EQ(first->deferred, 1u);
    EXPECT_EQ(first->dead, 0u);
    EXPECT_EQ(first->lastTest, testedAtBoot);
    EXPECT_EQ(DeferredPaths(), 1u);
    EXPECT_EQ(first->pathDone, doneAtBoot);
    auto deferred = EventsWithId(MP_MSG_PATH_DEFERRED);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].Strings[0], MpPathName(first));
    EXPECT_EQ(deferred[0].Strings[2], "");
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, ASecondFailureGoesToTheTestDaemonWhichRetestsTheFailedPath) {
    TorvClockAdvance(5 * kSecond);
    SetPolicy(MP_POLICY_ARRIVAL_FIRST);
    std::vector<u64> testedAtBoot;
    std::vector<u32> doneAtBoot;
    for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext) {
        testedAtBoot.push_back(path->lastTest);
        doneAtBoot.push_back(path->pathDone);
    }
    Fault(LunScope(kLun), 0x2A, SIM_FAULT_TRANSPORT, 2);

    auto request = Write();
    request->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(request->Succeeded());
    // The first path stays deferred; the second was retested (alive, deferral cleared) and
    // carried the request once more.
    u32 retested = 0;
    size_t i = 0;
    for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext, i++) {
        if (path->lastTest != testedAtBoot[i]) {
            retested++;
            EXPECT_EQ(path->deferred, 0u);
            EXPECT_EQ(path->pathDone, doneAtBoot[i] + 1);
        }
        EXPECT_EQ(path->dead, 0u);
    }
    EXPECT_EQ(retested, 1u);
    EXPECT_EQ(DeferredPaths(), 1u);
    EXPECT_EQ(LowestIndexPath()->deferred, 1u);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, WithEveryPathDeadTheRequestFailsAfterOneRestoreAndSucceedsOnceTheyHeal) {
    SetLinks(false);
    auto request = Write();
    request->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(request->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(request->Status()));
    EXPECT_EQ(DeadPaths(), 4u);
    EXPECT_EQ(Vol(kLun)->allPathsDead, 1u);
    EXPECT_EQ(EventsWithId(MP_MSG_PATH_DEAD).size(), 4u);
    auto allDead = EventsWithId(MP_MSG_ALL_PATHS_DEAD);
    ASSERT_EQ(allDead.size(), 1u);
    char text[MP_VOL_TEXT_SIZE];
    MpForkHooks.pMpVolText(Vol(kLun), text);
    EXPECT_EQ(allDead[0].Strings[0], text);
    EXPECT_EQ(allDead[0].Text.rfind("All paths to ", 0), 0u) << allDead[0].Text;

    // A second request finds every path dead and fails as well, without a second event.
    auto again = Write();
    again->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(again->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(again->Status()));
    EXPECT_EQ(EventsWithId(MP_MSG_ALL_PATHS_DEAD).size(), 1u);

    // Healed: the reactive restore of the next request brings the paths back.
    SetLinks(true);
    TorvClockAdvance(kSecond);
    auto healed = Write();
    healed->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(healed->Succeeded());
    EXPECT_EQ(DeadPaths(), 0u);
    EXPECT_EQ(Vol(kLun)->allPathsDead, 0u);
    EXPECT_EQ(EventsWithId(MP_MSG_NOT_ALL_PATHS_DEAD).size(), 1u);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, AVolumeThatFailsAtOnceWhenAllPathsAreDeadSkipsTheRestore) {
    MpVol* vol = Vol(kLun);
    vol->mode.NAIAPD = 1;
    SetLinks(false);
    auto first = Write();
    first->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(first->Completions(), 1u);
    ASSERT_EQ(vol->allPathsDead, 1u);
    std::vector<u64> tested;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        tested.push_back(path->lastTest);
    }
    TorvClockAdvance(5 * kSecond);
    auto second = Write();
    second->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(second->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(second->Status()));
    size_t i = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext, i++) {
        EXPECT_EQ(path->lastTest, tested[i]) << "no path was tested for the second request";
    }
}

TEST_F(MpFailoverIoTest, TheReactiveRestoreRetestsOnlyPathsNotTestedAfterTheFirstFailure) {
    MpVol* vol = Vol(kLun);
    TorvClockAdvance(10 * kSecond);
    u64 now = MpNowSeconds();
    MpTirp r{};
    r.vol = vol;
    r.firstFailure = now - 5;
    // Whole seconds: a test in the second of the failure is not later than it.
    const u64 lastTests[] = {now - 6, now - 5, now - 4, now - 1};
    std::vector<MpDevice*> paths;
    TorvGetLock(&vol->MpVolLock);
    size_t i = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext, i++) {
        path->lastTest = lastTests[i];
        paths.push_back(path);
    }
    TorvPutLock(&vol->MpVolLock);
    MpReactiveAutoRestore(&r);
    TorvBaseWaitIdle();
    EXPECT_EQ(paths[0]->lastTest, now);
    EXPECT_EQ(paths[1]->lastTest, now);
    EXPECT_EQ(paths[2]->lastTest, now - 4);
    EXPECT_EQ(paths[3]->lastTest, now - 1);
}

// A work item that keeps a daemon busy until the test lets it go.
struct MpDaemonBlocker {
    TorvDaemonEntry entry{};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    static void Work(void* arg) { static_cast<MpDaemonBlocker*>(arg)->released.wait(); }
};

TEST_F(MpFailoverIoTest, ASynchronousSenderRetriesOnItsOwnThread) {
    SetPolicy(MP_POLICY_ARRIVAL_FIRST);
    MpDevice* first = LowestIndexPath();
    u32 doneAtBoot = first->pathDone;
    ASSERT_EQ(SimSetLink(Net(), PathScope(MachinePathOf(first)), 0), 0);
    // Both retry daemons are kept busy: the request can only be retried where it was sent.
    MpDaemonBlocker quick, test;
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_ASYNC_IO], &quick.entry, MpDaemonBlocker::Work, &quick);
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_TEST], &test.entry, MpDaemonBlocker::Work, &test);

    auto request = Write();
    EXPECT_EQ(request->SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    // The failed path was retested there and found dead; another path took the request.
    EXPECT_EQ(first->dead, 1u);
    EXPECT_EQ(first->pathDone, doneAtBoot);

    quick.release.set_value();
    test.release.set_value();
    TorvBaseWaitIdle();
    EXPECT_EQ(Vol(kLun)->errors, 0u);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, AFlushReachesEveryPathDeadOrAliveAndAnswersItsLastSuccess) {
    std::vector<size_t> paths = PathsOf(kLun);
    // One path is dead: requests for every path still go to it.
    ASSERT_EQ(SimSetLink(Net(), PathScope(paths[3]), 0), 0);
    ASSERT_EQ(TestPath(paths[3]), 0);
    ASSERT_EQ(PathOf(paths[3])->dead, 1u);
    std::vector<u32> before;
    for (size_t path : paths) {
        before.push_back(Arrived(path));
    }
    MpIoRequest flush;
    flush.Srb(SRB_FUNCTION_FLUSH);
    flush.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_TRUE(flush.Succeeded());
    EXPECT_EQ(SRB_STATUS(flush.SrbRecord().SrbStatus), SRB_STATUS_SUCCESS);
    u32 sends = 0;
    for (size_t i = 0; i < paths.size(); i++) {
        u32 arrived = Arrived(paths[i]) - before[i];
        EXPECT_GE(arrived, 1u) << Info(paths[i]).Name;
        sends += arrived;
    }
    // The path used first may get it once more when the test daemon takes the request over.
    EXPECT_LE(sends, paths.size() + 1);
    EXPECT_EQ(PathOf(paths[3])->dead, 1u) << "requests for every path do not retest";

    // A request for every path that no path carries ends with the outcome of its last send.
    for (size_t i = 0; i < paths.size(); i++) {
        before[i] = Arrived(paths[i]);
    }
    MpIoRequest rescan;
    rescan.Ioctl(IOCTL_SCSI_RESCAN_BUS);
    rescan.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(rescan.Completions(), 1u);
    EXPECT_EQ(rescan.Status(), STATUS_INVALID_DEVICE_REQUEST);
    for (size_t i = 0; i < paths.size(); i++) {
        EXPECT_GE(Arrived(paths[i]) - before[i], 1u) << Info(paths[i]).Name;
    }
    ExpectNoLoad(Vol(kLun));
}

// A usage notification is a request for every path, and the only kind whose classification
// changes its arrival record: the counts are kept on the record it arrived on.
TEST_F(MpFailoverIoTest, AUsageNotificationCountsOnTheRecordItArrivedOn) {
    MpDevice* record = Vol(kLun)->volumeDevice;
    ASSERT_EQ(TorvHostRaiseUsageNotification(record->pathDevice, DeviceUsageTypePaging, 1), STATUS_SUCCESS);
    ASSERT_NE(record->usage, nullptr);
    EXPECT_EQ(record->usage[MP_USAGE_PAGING], 1u);
    ASSERT_EQ(TorvHostRaiseUsageNotification(record->pathDevice, DeviceUsageTypePaging, 0), STATUS_SUCCESS);
    EXPECT_EQ(record->usage[MP_USAGE_PAGING], 0u);
    for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->usage, nullptr) << MpPathName(path);
    }
}

TEST_F(MpFailoverIoTest, RequestsThatAreNeverSentChangeNoPathsCounters) {
    std::vector<u32> arrived;
    for (size_t path : PathsOf(kLun)) {
        arrived.push_back(Arrived(path));
    }
    MpIoRequest releaseQueue;
    releaseQueue.Srb(SRB_FUNCTION_RELEASE_QUEUE);
    releaseQueue.SubmitAsync(VolumeDevice(kLun));
    MpIoRequest ioControl;
    ioControl.Srb(SRB_FUNCTION_IO_CONTROL);
    ioControl.SubmitAsync(VolumeDevice(kLun));
    // The base's own kinds are succeeded untouched.
    EXPECT_EQ(TorvHostSubmit(VolumeDevice(kLun), nullptr, TIRP_KIND_BASE1, nullptr, nullptr), STATUS_SUCCESS);
    TorvBaseWaitIdle();
    EXPECT_TRUE(releaseQueue.Succeeded());
    EXPECT_EQ(ioControl.Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(ioControl.Status()));
    for (size_t i = 0; i < arrived.size(); i++) {
        EXPECT_EQ(Arrived(PathsOf(kLun)[i]), arrived[i]);
    }
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, AReadRaisesItsBusLoadUntilItCompletes) {
    u64 delay = Delay(LunScope(kLun), kSecond);
    MpIoRequest read;
    read.ReadWrite(true, 0, 128);
    read.SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    MpDevice* path = Vol(kLun)->lastPath;
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->outstanding, 1u);
    EXPECT_EQ(path->bus->outstanding, 1u);
    EXPECT_EQ(path->bus->readBlocks, 128u);
    EXPECT_EQ(path->bus->writeBlocks, 0u);
    TorvClockAdvance(kSecond);
    EXPECT_EQ(SimRemoveFault(Net(), delay), 1);
    EXPECT_TRUE(read.Succeeded());
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpFailoverIoTest, EveryRequestCompletesOnceWhileFaultsComeAndGo) {
    constexpr u32 kThreads = 8;
    constexpr u32 kPerThread = 250;
    std::vector<size_t> paths = PathsOf(kLun);
    std::vector<std::unique_ptr<MpIoRequest>> requests;
    for (u32 i = 0; i < kThreads * kPerThread; i++) {
        requests.push_back(Write(i % 512));
    }
    std::atomic<u32> submitted{0};
    std::vector<std::thread> senders;
    for (u32 t = 0; t < kThreads; t++) {
        senders.emplace_back([&, t] {
            for (u32 i = t; i < requests.size(); i += kThreads) {
                requests[i]->SubmitAsync(VolumeDevice(kLun));
                submitted.fetch_add(1);
            }
        });
    }
    // Meanwhile the array fails some commands and paths go down and up.
    std::mt19937 random(7);
    for (u32 round = 0; round < 40 && submitted.load() < requests.size(); round++) {
        Fault(LunScope(kLun), 0x2A, random() % 2 ? SIM_FAULT_TRANSPORT : SIM_FAULT_BUSY, 3);
        SimSetLink(Net(), PathScope(paths[round % paths.size()]), round % 2);
        std::this_thread::yield();
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    SimClearFaults(Net());
    for (size_t path : paths) {
        SimSetLink(Net(), PathScope(path), 1);
    }
    TorvBaseWaitIdle();
    // Requests that failed on every path with a transport error are parked for the periodic
    // re-send.
    for (u32 round = 0; round < 3 && TorvQueueHead(&MpExt.notDone) != nullptr; round++) {
        ResendParked();
    }
    u32 succeeded = 0;
    for (const auto& request : requests) {
        EXPECT_EQ(request->Completions(), 1u);
        succeeded += NT_SUCCESS(request->Status()) ? 1 : 0;
    }
    EXPECT_GT(succeeded, requests.size() / 2);
    ExpectNoLoad(Vol(kLun));
}

}  // namespace
