// The paging-retry decision as a table: which failed requests are kept (parked and sent again)
// and for how long, over host requests built by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "mp_test_support.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

// A failed host request as the decision sees it: its IRP and SRB, and the device it arrived on.
class MpFailedRequest {
public:
    // A newly allocated IRP has no current stack location, so the single one has to be made
    // current before it can be filled in. The structures point to each other's members inside this
    // object, so it must stay where it is and not be copied.
    MpFailedRequest() : irp_(IoAllocateIrp(1, 0)) {
        IoSetNextIrpStackLocation(irp_);
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_SCSI;
        stack->Parameters.Scsi.Srb = &srb_;
        srb_.Function = SRB_FUNCTION_EXECUTE_SCSI;
        tirp_.HostRequest = irp_;
        arrival_.pathDevice = &device_;
        r_.tirp = &tirp_;
        r_.arrival = &arrival_;
    }
    // The extras of the request are released first, while the IRP it leads to still exists.
    ~MpFailedRequest() {
        MpPlatformFreeExtras(&r_);
        IoFreeIrp(irp_);
    }

    // The setters return the object itself, so that a case can be chained in one expression ending
    // in Decide.
    MpFailedRequest& Ended(u8 srbStatus, u8 scsiStatus) {
        srb_.SrbStatus = srbStatus;
        srb_.ScsiStatus = scsiStatus;
        return *this;
    }
    MpFailedRequest& Paging() {
        srb_.SrbFlags |= SRB_CLASS_FLAGS_PAGING;
        return *this;
    }
    MpFailedRequest& InUse(u32 kind) {
        // Marks the device the request arrived on as used for this purpose. The decision looks
        // there to tell whether failed paging is worth keeping.
        device_.Usage[kind] = 1;
        return *this;
    }
    MpFailedRequest& Synchronous() {
        // A non-null semaphore marks a sender that waits for the result.
        tirp_.SyncSema = &sema_;
        return *this;
    }
    MpFailedRequest& Major(UCHAR major) {
        IoGetCurrentIrpStackLocation(irp_)->MajorFunction = major;
        return *this;
    }
    // Calling this can change the request: the first answer of 1 starts its timeout, so repeated
    // calls on one object are not independent.
    int Decide() { return MpTirpIsNotDone(&r_); }
    MpTirp* r() { return &r_; }

private:
    IRP* irp_;
    SCSI_REQUEST_BLOCK srb_{};
    Tirp tirp_{};
    TorvSema sema_{};
    TorvDev device_{};
    MpDevice arrival_{};
    MpTirp r_{};
};

class MpPagingDecisionTest : public MpBaseTest {
protected:
    void SetUp() override {
        MpBaseTest::SetUp();
        MpResetGlobals();
    }
};

TEST_F(MpPagingDecisionTest, KeepsPagingOfAnInUseDeviceTimeOutsAndTransportErrors) {
    struct Case {
        const char* what;
        u8 srbStatus;
        u8 scsiStatus;
        bool paging;
        int inUseKind;  // -1: the arrival device carries nothing
        int kept;
    };
    // Two rules meet here. Paging to a device in use is kept for the failures listed, except a
    // reservation conflict. Other requests are kept only for a time-out, an SRB error with good
    // SCSI status, or a full task set. Busy shows the difference: it is kept for paging to a
    // hibernation disk but not for a plain request.
    const Case cases[] = {
        {"paging to a crash-dump disk, not sent", SRB_STATUS_SELECTION_TIMEOUT, 0, true, TORV_USAGE_DUMP, 1},
        {"paging to a paging disk, check condition", SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         SCSISTAT_CHECK_CONDITION, true, TORV_USAGE_PAGING, 1},
        {"paging to a hibernation disk", SRB_STATUS_ERROR, SCSISTAT_BUSY, true, TORV_USAGE_HIBERNATION, 1},
        {"paging to a disk nothing uses", SRB_STATUS_SELECTION_TIMEOUT, 0, true, -1, 0},
        {"a used disk, not paging", SRB_STATUS_SELECTION_TIMEOUT, 0, false, TORV_USAGE_DUMP, 0},
        {"reservation conflict, paging to a crash-dump disk", SRB_STATUS_ERROR, SCSISTAT_RESERVATION_CONFLICT, true,
         TORV_USAGE_DUMP, 0},
        {"time-out", SRB_STATUS_TIMEOUT, 0, false, -1, 1},
        {"transport failure", SRB_STATUS_ERROR, SCSISTAT_GOOD, false, -1, 1},
        {"task set full", SRB_STATUS_ERROR, SCSISTAT_QUEUE_FULL, false, -1, 1},
        {"busy", SRB_STATUS_ERROR, SCSISTAT_BUSY, false, -1, 0},
        {"check condition", SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, SCSISTAT_CHECK_CONDITION, false, -1, 0},
        {"not sent", SRB_STATUS_SELECTION_TIMEOUT, 0, false, -1, 0},
    };
    for (const Case& c : cases) {
        // A fresh request for each row keeps the start time of one kept case out of the next.
        MpFailedRequest request;
        request.Ended(c.srbStatus, c.scsiStatus);
        if (c.paging) {
            request.Paging();
        }
        // The sign has to be tested before the cast, as -1 would become a huge index.
        if (c.inUseKind >= 0) {
            request.InUse(static_cast<u32>(c.inUseKind));
        }
        EXPECT_EQ(request.Decide(), c.kept) << c.what;
    }
}

TEST_F(MpPagingDecisionTest, SynchronousSendersAndRequestsWithoutAnSrbAreNeverKept) {
    MpFailedRequest sync;
    // The same time-out is kept for an ordinary request, so the semaphore alone causes the
    // refusal. Below, the major function does the same by marking a request that carries no SRB.
    EXPECT_EQ(sync.Ended(SRB_STATUS_TIMEOUT, 0).Synchronous().Decide(), 0);
    MpFailedRequest read;
    EXPECT_EQ(read.Ended(SRB_STATUS_TIMEOUT, 0).Major(IRP_MJ_READ).Decide(), 0);
}

TEST_F(MpPagingDecisionTest, KeepsARequestUntilThePagingTimeoutHasPassedSinceItsFirstKeep) {
    MpFailedRequest request;
    request.Ended(SRB_STATUS_TIMEOUT, 0);
    EXPECT_EQ(request.Decide(), 1);
    ASSERT_NE(request.r()->pagingSince, nullptr);
    // The time runs from the first keep and later keeps do not renew it. With a timeout of 30 the
    // steps reach 29 seconds, then 29.999999999, both still kept, and one more nanosecond makes
    // exactly 30, where the request fails.
    TorvClockAdvance((MpPagingIoTimeout - 1) * 1000000000ull);
    EXPECT_EQ(request.Decide(), 1);
    TorvClockAdvance(999999999ull);
    EXPECT_EQ(request.Decide(), 1);
    TorvClockAdvance(1);
    EXPECT_EQ(request.Decide(), 0) << "the first decision at the timeout fails it";
}

}  // namespace
