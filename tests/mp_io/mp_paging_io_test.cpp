// Paging writes to a crash-dump disk whose paths are all dead: parked, sent again no sooner than
// the not-done wait after each parking, failed once the paging timeout has passed since the
// first paging failure, and carried once the paths heal in between. A reservation conflict is
// never parked and fails no path; without a paging timeout nothing is parked.
#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 2;

class MpPagingIoTest : public MpIoTest {
protected:
    void SetUp() override {
        MpIoTest::SetUp();
        ASSERT_EQ(TorvHostRaiseUsageNotification(VolumeDevice(kLun), DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
        ASSERT_EQ(VolumeDevice(kLun)->Usage[TORV_USAGE_DUMP], 1u);
    }

    static std::unique_ptr<MpIoRequest> PagingWrite() {
        auto request = std::make_unique<MpIoRequest>();
        request->ReadWrite(false, 64, 8, SRB_CLASS_FLAGS_PAGING);
        return request;
    }
    // The parked requests, as the periodic callout would find them: their parking times.
    static std::vector<u64> Parked() {
        std::vector<u64> times;
        for (TorvQueueLink* link = TorvQueueHead(&MpExt.notDone); link != nullptr; link = TorvQueueNext(link)) {
            Tirp* request = TORV_CONTAINING_RECORD(link, Tirp, QueueLink);
            times.push_back(static_cast<MpTirp*>(TorvTirpPrivate(request))->firstFailure);
        }
        return times;
    }
    // One second on, and the re-send step the periodic callout runs.
    static void Tick() {
        TorvClockAdvance(kSecond);
        MpResendParkedRequests();
        TorvBaseWaitIdle();
    }
};

TEST_F(MpPagingIoTest, AParkedPagingWriteIsSentAgainAfterEachWaitAndFailsAtTheTimeout) {
    ASSERT_EQ(MpPagingIoTimeout, 30u);
    ASSERT_EQ(MpNotDoneWait, 9u);
    SetLinks(false);
    auto write = PagingWrite();
    u64 start = MpNowSeconds();
    write->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(write->Completions(), 0u);
    ASSERT_EQ(Parked(), std::vector<u64>{start});
    EXPECT_EQ(Vol(kLun)->allPathsDead, 1u);

    // Sent again at 10 and 20 seconds (waited longer than 9 seconds), parked each time.
    u64 parkedAt = start;
    for (u64 second = 1; second < 30; second++) {
        Tick();
        ASSERT_EQ(write->Completions(), 0u) << "at " << second << " s";
        std::vector<u64> parked = Parked();
        ASSERT_EQ(parked.size(), 1u);
        if (second % 10 == 0) {
            EXPECT_EQ(parked[0], start + second) << "sent again and parked at " << second << " s";
            parkedAt = parked[0];
        } else {
            EXPECT_EQ(parked[0], parkedAt) << "not sent again at " << second << " s";
        }
    }
    // The decision at 30 seconds after the first paging failure fails it upward.
    Tick();
    EXPECT_EQ(write->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write->Status()));
    EXPECT_TRUE(Parked().empty());
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpPagingIoTest, AParkedPagingWriteSucceedsOnceThePathsHeal) {
    SetLinks(false);
    auto write = PagingWrite();
    write->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(Parked().size(), 1u);
    for (u32 second = 1; second <= 5; second++) {
        Tick();
    }
    SetLinks(true);
    for (u32 second = 6; second < 10; second++) {
        Tick();
        EXPECT_EQ(write->Completions(), 0u) << "still parked at " << second << " s";
    }
    Tick();
    EXPECT_TRUE(write->Succeeded());
    EXPECT_TRUE(Parked().empty());
    EXPECT_EQ(Vol(kLun)->allPathsDead, 0u);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpPagingIoTest, AtStopTheParkedRequestsAreFailedUpward) {
    SetLinks(false);
    auto write = PagingWrite();
    write->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(Parked().size(), 1u);
    // What the stop does once its daemons are gone.
    MpFailParkedRequests();
    TorvBaseWaitIdle();
    EXPECT_EQ(write->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write->Status()));
    EXPECT_TRUE(Parked().empty());
    ExpectNoLoad(Vol(kLun));
}

// A periodic timer that cannot be armed leaves nothing stranded: the requests it would have sent
// again are failed, a parking that cannot arm it fails its request at once, and the next parking
// arms it again.
TEST_F(MpPagingIoTest, WithoutThePeriodicTimerNoRequestStaysParked) {
    SetLinks(false);
    TorvClockAdvance(5 * kSecond);  // half-way to the next callout
    auto first = PagingWrite();
    first->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(Parked().size(), 1u);
    TorvInjectTimeoutFailure(1);
    TorvClockAdvance(5 * kSecond);  // the callout, which cannot arm the next timer
    EXPECT_EQ(MpExt.periodicTimer, 0u);
    EXPECT_EQ(first->Completions(), 1u) << "failed once nothing would send it again";
    EXPECT_FALSE(NT_SUCCESS(first->Status()));
    EXPECT_TRUE(Parked().empty());

    TorvInjectTimeoutFailure(1);
    auto second = PagingWrite();
    second->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(second->Completions(), 1u) << "its parking could not arm the timer";
    EXPECT_TRUE(Parked().empty());

    auto third = PagingWrite();
    third->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(Parked().size(), 1u);
    EXPECT_NE(MpExt.periodicTimer, 0u) << "the parking armed the timer again";
    SetLinks(true);
    for (u32 second = 0; second < 20 && third->Completions() == 0; second++) {
        TorvClockAdvance(kSecond);
    }
    EXPECT_TRUE(third->Succeeded()) << "the periodic callout sent it again";
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpPagingIoTest, AReservationConflictIsNeverParkedAndFailsNoPath) {
    Fault(LunScope(kLun), 0x2A, SIM_FAULT_RESERVATION_CONFLICT);
    auto write = PagingWrite();
    write->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(write->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write->Status()));
    EXPECT_EQ(write->SrbRecord().ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_TRUE(Parked().empty());
    for (MpDevice* path = Vol(kLun)->paths; path != nullptr; path = path->volNext) {
        EXPECT_EQ(path->dead, 0u) << MpPathName(path);
    }
    EXPECT_TRUE(EventsWithId(MP_MSG_PATH_DEAD).empty());
    EXPECT_TRUE(EventsWithId(MP_MSG_ALL_PATHS_DEAD).empty());
    ExpectNoLoad(Vol(kLun));
}

class MpPagingOffTest : public MpPagingIoTest {
protected:
    MpPagingOffTest() { parameters_ = {{"MpPagingIoTimeout", 0}}; }
};

TEST_F(MpPagingOffTest, WithoutAPagingTimeoutNothingIsParked) {
    ASSERT_EQ(MpPagingRetry, 0u);
    SetLinks(false);
    auto write = PagingWrite();
    write->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(write->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(write->Status()));
    EXPECT_TRUE(Parked().empty());
}

}  // namespace
