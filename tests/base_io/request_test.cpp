// Requests through a stack of test extensions down to a test target: synchronous and asynchronous
// host requests, Done answers, outcomes set in Dispatch, double completion, time-outs and delays
// on the virtual clock, and the mapping of a command's end to the request's records.
#include <algorithm>
#include <memory>
#include <thread>

#include "base_io_support.h"

namespace {

// Builds a two-device stack for each test: native stands for the target and top is the test
// layer's device over it. Requests submitted to top pass through TA's Dispatch, while those sent
// to native go around it. A failed assertion in SetUp keeps the test body from running, so tests
// may use both pointers unchecked.
class Requests : public BaseIo {
protected:
    void SetUp() override {
        BaseIo::SetUp();
        // Set ahead of Attach, so the claim is already in force when the native device appears.
        TA.ClaimNative = true;
        native = Attach(target);
        top = TA.Over(native);
        ASSERT_NE(top, nullptr);
    }
    // Writes two blocks of a seeded pattern and reads them back from the same address, so the
    // final comparison covers both directions. An ASSERT in here leaves only this helper, and the
    // calling test goes on.
    void WriteThenRead(bool async, u64 lba, u8 seed) {
        HostSrb write(0x2A, lba, 2, false);
        write.Fill(Pattern(2 * kBlock, seed));
        HostSrb read(0x28, lba, 2, true);
        if (async) {
            ASSERT_EQ(write.SubmitAsync(top), STATUS_PENDING);
            // STATUS_PENDING says nothing about the outcome. The completion count and status mean
            // something only once the base is idle.
            TorvBaseWaitIdle();
            ASSERT_EQ(write.Completions.load(), 1);
            EXPECT_EQ(write.Status.load(), STATUS_SUCCESS);
            ASSERT_EQ(read.SubmitAsync(top), STATUS_PENDING);
            TorvBaseWaitIdle();
            ASSERT_EQ(read.Completions.load(), 1);
            EXPECT_EQ(read.Status.load(), STATUS_SUCCESS);
        } else {
            EXPECT_EQ(write.SubmitSync(top), STATUS_SUCCESS);
            EXPECT_EQ(read.SubmitSync(top), STATUS_SUCCESS);
        }
        EXPECT_EQ(read.Srb.SrbStatus, SRB_STATUS_SUCCESS);
        EXPECT_EQ(read.Irp->IoStatus.Information, 2u * kBlock);
        EXPECT_EQ(read.Data, Pattern(2 * kBlock, seed));
    }

    TestTarget target;
    TorvDev* native = nullptr;
    TorvDev* top = nullptr;
};

TEST_F(Requests, SynchronousAndAsynchronousHostIoReachTheTargetAndComeBack) {
    for (Mode mode : {Mode::PassAsync, Mode::PassSync}) {
        TA.DispatchMode = mode;
        WriteThenRead(false, 8, 1);
        WriteThenRead(true, 16, 2);
    }
    // Two modes, two calls in each, and a write plus a read in each call: 2 * 2 * 2 = 8.
    EXPECT_EQ(target.Commands.load(), 8u);
    EXPECT_TRUE(TA.PrivateIntact.load());
    // A request that stayed counted on either device after its completion would show up here.
    EXPECT_EQ(TorvBaseDeviceOpenRequests(top), 0u);
    EXPECT_EQ(TorvBaseDeviceOpenRequests(native), 0u);
}

TEST_F(Requests, TheTargetsFailureComesBackThroughTheStack) {
    // Value initialisation leaves the other fields zero, so this fault neither hangs nor delays;
    // it only changes the answer.
    TorvTargetResult busy{};
    busy.CmdStatus = TORV_CMD_COMPLETED;
    busy.ScsiStatus = SCSISTAT_BUSY;
    target.SetFault(busy);
    HostSrb read(0x28, 0, 1, true);
    ASSERT_EQ(read.SubmitAsync(top), STATUS_PENDING);
    TorvBaseWaitIdle();
    ASSERT_EQ(read.Completions.load(), 1);
    // The command did complete, but with a SCSI status other than good. The host gets the general
    // device error, and the SRB's ScsiStatus still carries the exact cause.
    EXPECT_EQ(read.Status.load(), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(read.Srb.SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(read.Srb.ScsiStatus, SCSISTAT_BUSY);
}

TEST_F(Requests, DoneAnsweringZeroKeepsTheRequestWhichIsSentAgain) {
    TA.DispatchMode = Mode::KeepOnce;
    HostSrb write(0x2A, 4, 1, false);
    write.Fill(Pattern(kBlock, 9));
    ASSERT_EQ(write.SubmitAsync(top), STATUS_PENDING);
    TorvBaseWaitIdle();
    EXPECT_EQ(write.Completions.load(), 1);
    EXPECT_EQ(write.Status.load(), STATUS_SUCCESS);
    EXPECT_EQ(TA.Dispatches.load(), 1);  // the layer itself sent it twice
    // Done runs once for the answer that is kept and once more after the resend. That accounts for
    // two target commands behind a single host completion.
    EXPECT_EQ(TA.Dones.load(), 2);
    EXPECT_EQ(target.Commands.load(), 2u);
}

TEST_F(Requests, AnOutcomeSetInDispatchFinishesTheRequest) {
    // Each row gives a mode and the pair of results the host must see for it, the returned status
    // and the SRB status.
    struct Case {
        Mode mode;
        NTSTATUS status;
        UCHAR srbStatus;
    } cases[] = {
        {Mode::SucceedInDispatch, STATUS_SUCCESS, SRB_STATUS_SUCCESS},
        {Mode::FailInDispatch, STATUS_IO_DEVICE_ERROR, SRB_STATUS_ERROR},
    };
    for (const Case& c : cases) {
        TA.DispatchMode = c.mode;
        HostSrb async(0x28, 0, 1, true);
        // The submission answers STATUS_PENDING even though the layer settles the outcome in
        // Dispatch. The real status arrives through the completion, whereas the synchronous path
        // below returns it directly.
        ASSERT_EQ(async.SubmitAsync(top), STATUS_PENDING);
        TorvBaseWaitIdle();
        EXPECT_EQ(async.Completions.load(), 1);
        EXPECT_EQ(async.Status.load(), c.status);
        EXPECT_EQ(async.Srb.SrbStatus, c.srbStatus);
        HostSrb sync(0x28, 0, 1, true);
        EXPECT_EQ(sync.SubmitSync(top), c.status);
    }
    // Both modes end their requests in the layer, so none of the four gets down to the target.
    EXPECT_EQ(target.Commands.load(), 0u);
    EXPECT_EQ(TorvBaseDeviceOpenRequests(top), 0u);
}

// Completions that wait in the base, more of them than the machine has CPUs, still leave a
// thread for the completion that ends their wait.
TEST_F(Requests, CompletionsBlockedInABaseWaitLeaveAThreadForTheOneThatReleasesThem) {
    // Shared by all the completions of this test. Sema starts at 0 so that the waiters block,
    // Blocking is how many of them there are, and Done counts the callbacks that got to their end.
    struct Gate {
        TorvSema Sema;
        u32 Blocking;
        std::atomic<u32> Done{0};
    } gate;
    // With 8 CPUs this gives 10 waiters. hardware_concurrency may answer 0 when it does not know,
    // and then the lower bound of 2 gives 4.
    gate.Blocking = std::max(2u, std::thread::hardware_concurrency()) + 2;
    TorvInitializeSema(&gate.Sema, "CompletionGate", 0);
    // Each waiter puts back the count it took, so a single release wakes them one after another.
    // Without the put, one waiter would get through and the rest would stay blocked.
    auto waits = [](IRP*, NTSTATUS, void* context) {
        Gate* g = static_cast<Gate*>(context);
        TorvGetSema(&g->Sema);
        TorvPutSema(&g->Sema);
        g->Done++;
    };
    auto releases = [](IRP*, NTSTATUS, void* context) {
        Gate* g = static_cast<Gate*>(context);
        TorvPutSema(&g->Sema);
        g->Done++;
    };
    std::vector<std::unique_ptr<HostSrb>> reads;
    // The loop runs Blocking + 1 times: with 10 waiters, reads 0 to 9 block in their completions
    // and read 10 releases them. The vector keeps every SRB and IRP alive until the test ends.
    for (u32 i = 0; i <= gate.Blocking; i++) {
        reads.push_back(std::make_unique<HostSrb>(0x28, i, 1, true));
        // The unary plus turns each lambda into a plain function pointer, which gives both arms of
        // the conditional the same type.
        TorvHostDoneFunc done = i < gate.Blocking ? +waits : +releases;
        ASSERT_EQ(TorvHostSubmit(top, reads.back()->Irp, TIRP_KIND_HOST, done, &gate), STATUS_PENDING);
        // True just once, after the last waiter is submitted and before the releasing read, which
        // is the only moment when all the waiters must be blocked and Done must still be 0.
        if (i + 1 == gate.Blocking) {
            TorvBaseWaitIdle();  // every waiting completion is in its wait
            EXPECT_EQ(gate.Done.load(), 0u);
        }
    }
    TorvBaseWaitIdle();
    EXPECT_EQ(gate.Done.load(), gate.Blocking + 1);
    // The callbacks use the semaphore, so it may be freed only after the idle wait and the count
    // have shown that all of them are through.
    TorvFreeSema(&gate.Sema);
}

TEST_F(Requests, ASecondCompletionAborts) {
    TA.DispatchMode = Mode::DoubleIodone;
    HostSrb read(0x28, 0, 1, true);
    // The statement runs in a child process, so the abort leaves this process alone. The text must
    // appear in the child's error output for the test to pass.
    EXPECT_DEATH(read.SubmitAsync(top), "completed twice");
}

TEST_F(Requests, DoneAnsweringOneAfterItsOwnTorvIodoneAborts) {
    // A local struct with static functions supplies plain function pointers for the layer's
    // record.
    struct Local {
        // Completes the request itself and then answers 1, which hands the same completion to the
        // base a second time.
        static int Done(Tirp* t) {
            TorvIodone(t);
            return 1;
        }
        static void Dispatch(TorvDev* device, Tirp* t) {
            // Done has to be in this layer's frame before the request goes down, because the
            // answer may come back before TorvDispatch returns.
            TorvTirpFrame(t)->Done = Done;
            TorvDispatch(static_cast<TorvDev*>(device->CreatorObject), t);
        }
    };
    TA.Record.Dispatch = Local::Dispatch;
    HostSrb read(0x28, 0, 1, true);
    // The idle wait belongs inside the death statement, since the abort may come on another thread
    // after SubmitAsync has returned.
    EXPECT_DEATH(
        {
            read.SubmitAsync(top);
            TorvBaseWaitIdle();
        },
        "answered 1 for a request it had already completed");
}

TEST_F(Requests, AHangEndsAsATimeOutWhenTheCommandTimeOutPasses) {
    TorvTargetResult hang{};
    hang.Hang = 1;
    target.SetFault(hang);
    HostSrb read(0x28, 0, 1, true);
    read.Srb.TimeOutValue = 10;
    ASSERT_EQ(read.SubmitAsync(top), STATUS_PENDING);
    // Lets the command get as far as the target before the clock moves, so the steps below are
    // measured from a request that is already waiting.
    TorvBaseWaitIdle();
    // One nanosecond short of the 10 seconds in TimeOutValue. The request must still be open here,
    // and the single nanosecond that follows must end it.
    TorvClockAdvance(10 * kSecondNs - 1);
    EXPECT_EQ(read.Completions.load(), 0);
    EXPECT_EQ(TorvBaseDeviceOpenRequests(top), 1u);
    TorvClockAdvance(1);
    // Read straight after the clock step with no idle wait between, so the test relies on
    // TorvClockAdvance returning only when the work it set off is done.
    ASSERT_EQ(read.Completions.load(), 1);
    EXPECT_EQ(read.Status.load(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(read.Srb.SrbStatus, SRB_STATUS_TIMEOUT);
}

TEST_F(Requests, AnInternalRequestTimesOutAfterTheDefaultOrItsOwnTimeOut) {
    TorvTargetResult hang{};
    hang.Hang = 1;
    target.SetFault(hang);
    // Carries one blocking TorvDispatch onto a daemon thread, leaving the test thread free to move
    // the clock. Returned is atomic because one thread sets it and another reads it.
    struct Send {
        TorvDev* Device;
        Tirp* Request;
        std::atomic<bool> Returned{false};
        TorvDaemonEntry Entry;
        static void Run(void* arg) {
            auto* send = static_cast<Send*>(arg);
            TorvDispatch(send->Device, send->Request);
            send->Returned = true;
        }
    };
    // The first round leaves the valid flag out and must get the default limit; the second sets
    // the flag and must get its own 5 seconds.
    for (u32 timeout : {0u, 5u}) {
        u8 data[255];
        TorvSCSIRequest request{};
        request.Flags = TORV_SCSI_DATA_IN | (timeout != 0 ? (u32)TORV_SCSI_TIMEOUT_VALID : 0u);
        request.Timeout = timeout;
        request.CdbLength = 6;
        request.Cdb[0] = 0x12;
        request.Cdb[4] = 255;
        request.Data = data;
        request.DataLength = sizeof data;
        // The daemon receives the addresses of this object and of its Entry, so both must live
        // until Run is over. The clock steps below bring it there within the same round.
        Send send;
        send.Device = native;
        send.Request = TorvCreateSCSITirp(native, &request);
        ASSERT_NE(send.Request, nullptr);
        // Sent from a daemon: the base is idle once the sender waits for its answer.
        TorvEnqueueForDaemon(&TA.Daemon, &send.Entry, Send::Run, &send);
        TorvBaseWaitIdle();
        u64 limit = (timeout != 0 ? timeout : TORV_DEFAULT_CMD_TIMEOUT_SECONDS) * kSecondNs;
        TorvClockAdvance(limit - 1);
        // The sender is still inside TorvDispatch one nanosecond before the limit, so neither a
        // shorter default nor an ignored time-out would pass.
        EXPECT_FALSE(send.Returned.load());
        TorvClockAdvance(1);
        EXPECT_TRUE(send.Returned.load());
        TorvSCSIStatus status;
        TorvGetSCSIStatus(send.Request, &status);
        EXPECT_EQ(status.CmdStatus, (u32)TORV_CMD_TIMEOUT);
        EXPECT_EQ(TorvTirpSucceeded(send.Request), 0);
        TorvDestroySCSITirp(send.Request);
    }
}

TEST_F(Requests, ADelayedAnswerArrivesOnTheBaseClock) {
    TorvTargetResult late{};
    late.CmdStatus = TORV_CMD_COMPLETED;
    late.DelayNs = 5000000;  // 5 ms
    target.SetFault(late);
    HostSrb read(0x28, 0, 1, true);
    ASSERT_EQ(read.SubmitAsync(top), STATUS_PENDING);
    TorvBaseWaitIdle();
    // 4999999 ns leaves the 5000000 ns delay one nanosecond short, and the next step completes it
    // exactly.
    TorvClockAdvance(4999999);
    EXPECT_EQ(read.Completions.load(), 0);
    TorvClockAdvance(1);
    EXPECT_EQ(read.Completions.load(), 1);
    EXPECT_EQ(read.Status.load(), STATUS_SUCCESS);
}

TEST_F(Requests, RemovalEndsWaitingCommandsAsNotSent) {
    TorvTargetResult hang{};
    hang.Hang = 1;
    target.SetFault(hang);
    HostSrb read(0x28, 0, 1, true);
    ASSERT_EQ(read.SubmitAsync(top), STATUS_PENDING);
    TorvBaseWaitIdle();
    // Taken while the read hangs at the target. The same number after the removal shows that
    // ending the read sent nothing further.
    u32 commands = target.Commands.load();
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    TorvBaseWaitIdle();
    ASSERT_EQ(read.Completions.load(), 1);
    // The waiting command ends as one that was not sent, so the host sees a missing device and not
    // a time-out.
    EXPECT_EQ(read.Status.load(), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(read.Srb.SrbStatus, SRB_STATUS_SELECTION_TIMEOUT);
    EXPECT_EQ(TorvBaseFindNative(0, 0x5000AB00, 0), nullptr);
    EXPECT_EQ(target.Commands.load(), commands);
    // The layer may have refused while its read was finishing: the retry completes the removal.
    TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * kSecondNs);
    // With no buffer to fill, the call serves only for its count, which must cover neither native
    // nor top any more.
    EXPECT_EQ(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0), 0u);
}

// The outcome of a command as the request's records show it, for each way a command can end.
TEST_F(Requests, ACommandsEndMapsToTheSrbAndBackToItsScsiStatus) {
    // Fourteen bytes are written out and the language sets the other four to zero.
    const u8 sense[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x00};
    // The first three fields shape the target's answer. The last two are what the host must find
    // in its SRB and as the returned status.
    struct Case {
        u32 cmdStatus;
        u8 scsiStatus;
        bool withSense;
        UCHAR srbStatus;
        NTSTATUS status;
    } cases[] = {
        {TORV_CMD_COMPLETED, SCSISTAT_GOOD, false, SRB_STATUS_SUCCESS, STATUS_SUCCESS},
        {TORV_CMD_COMPLETED, SCSISTAT_CHECK_CONDITION, true, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID,
         STATUS_IO_DEVICE_ERROR},
        {TORV_CMD_COMPLETED, SCSISTAT_BUSY, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR},
        {TORV_CMD_COMPLETED, SCSISTAT_RESERVATION_CONFLICT, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR},
        {TORV_CMD_COMPLETED, SCSISTAT_QUEUE_FULL, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR},
        {TORV_CMD_NOT_SENT, 0, false, SRB_STATUS_SELECTION_TIMEOUT, STATUS_NO_SUCH_DEVICE},
        {TORV_CMD_TRANSPORT_FAILED, 0, false, SRB_STATUS_ERROR, STATUS_IO_DEVICE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cmd " << c.cmdStatus << " scsi " << int(c.scsiStatus));
        TorvTargetResult end{};
        end.CmdStatus = c.cmdStatus;
        end.ScsiStatus = c.scsiStatus;
        if (c.withSense) {
            std::memcpy(end.Sense, sense, sizeof sense);
            end.SenseLength = sizeof sense;
        }
        target.SetFault(end);

        u8 data[8];
        // Filled by position: the flags, a CDB length of 10, a CDB that is zero after its opcode,
        // then the data buffer and its size.
        TorvSCSIRequest request{TORV_SCSI_DATA_IN, 10, {0x25}, data, sizeof data, 0, 0};
        Tirp* t = TorvCreateSCSITirp(native, &request);
        // Sent directly to native on this thread; the outcome can be read as soon as the call
        // returns.
        TorvDispatch(native, t);
        TorvSCSIStatus status;
        TorvGetSCSIStatus(t, &status);
        EXPECT_EQ(status.CmdStatus, c.cmdStatus);
        EXPECT_EQ(status.ScsiStatus, c.scsiStatus);
        EXPECT_EQ(status.SenseLength, c.withSense ? sizeof sense : 0u);
        EXPECT_EQ(TorvTirpSucceeded(t), c.srbStatus == SRB_STATUS_SUCCESS ? 1 : 0);

        // The same end carried to a host SRB through the stack, and copied to another request.
        HostSrb host(0x28, 0, 1, true);
        EXPECT_EQ(host.SubmitSync(top), c.status);
        EXPECT_EQ(host.Srb.SrbStatus, c.srbStatus);
        EXPECT_EQ(host.Srb.ScsiStatus, c.scsiStatus);
        // Compares two truth values, so it checks both ways: sense must arrive when the row has
        // it, and must not appear when the row has none.
        EXPECT_EQ(std::memcmp(host.Sense, sense, sizeof sense) == 0, c.withSense);

        // This request is not dispatched at all, so whatever status it shows can only have come
        // from the transfer.
        Tirp* other = TorvCreateSCSITirp(native, &request);
        TorvPlatformTransferStatus(other, t);
        TorvSCSIStatus copied;
        TorvGetSCSIStatus(other, &copied);
        EXPECT_EQ(copied.CmdStatus, c.cmdStatus);
        EXPECT_EQ(copied.ScsiStatus, c.scsiStatus);
        EXPECT_EQ(copied.SenseLength, status.SenseLength);
        TorvDestroySCSITirp(other);
        TorvDestroySCSITirp(t);
    }
}

// Records of finished requests are reused: a new internal request starts with a clean SRB and
// sense buffer whatever the one before it left there.
TEST_F(Requests, AnInternalRequestStartsCleanAfterOneThatEndedWithSense) {
    const u8 sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
    TorvTargetResult end{};
    end.CmdStatus = TORV_CMD_COMPLETED;
    end.ScsiStatus = SCSISTAT_CHECK_CONDITION;
    std::memcpy(end.Sense, sense, sizeof sense);
    end.SenseLength = sizeof sense;
    target.SetFault(end);
    u8 data[8];
    TorvSCSIRequest request{TORV_SCSI_DATA_IN, 10, {0x25}, data, sizeof data, 0, 0};
    // Several failures in a row leave used records behind, all with an error status and filled
    // sense, for the next request to pick up.
    for (int i = 0; i < 3; i++) {
        Tirp* failed = TorvCreateSCSITirp(native, &request);
        TorvDispatch(native, failed);
        TorvDestroySCSITirp(failed);
    }
    target.ClearFault();

    Tirp* t = TorvCreateSCSITirp(native, &request);
    // HostRequest is the IRP behind the request, and the SRB hangs from that IRP's current stack
    // location.
    auto* srb = IoGetCurrentIrpStackLocation(static_cast<IRP*>(t->HostRequest))->Parameters.Scsi.Srb;
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_PENDING);
    EXPECT_EQ(srb->ScsiStatus, SCSISTAT_GOOD);
    const u8* buffer = static_cast<const u8*>(srb->SenseInfoBuffer);
    // The number of zero bytes must equal the whole length, so a single byte left over from
    // earlier sense fails the check.
    EXPECT_EQ(std::count(buffer, buffer + srb->SenseInfoBufferLength, 0), srb->SenseInfoBufferLength);
    TorvDestroySCSITirp(t);
}

TEST_F(Requests, SucceedAndFailSetTheRecordsAndFailKeepsALowerLayersCause) {
    u8 data[8];
    TorvSCSIRequest request{TORV_SCSI_DATA_IN, 10, {0x25}, data, sizeof data, 0, 0};
    Tirp* t = TorvCreateSCSITirp(native, &request);
    auto* srb = IoGetCurrentIrpStackLocation(static_cast<IRP*>(t->HostRequest))->Parameters.Scsi.Srb;
    TorvFailTirp(t);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_ERROR);
    EXPECT_EQ(TorvTirpSucceeded(t), 0);
    // Success replaces the error set just before, so a layer may still turn a failed request into
    // a good one.
    TorvSucceedTirp(t);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_SUCCESS);
    EXPECT_EQ(TorvTirpSucceeded(t), 1);
    srb->SrbStatus = SRB_STATUS_INTERNAL_ERROR;  // a layer's own refusal
    // TorvFailTirp turned a pending SRB into SRB_STATUS_ERROR above, but it leaves a failure that
    // is already recorded, so the first cause survives.
    TorvFailTirp(t);
    EXPECT_EQ(srb->SrbStatus, SRB_STATUS_INTERNAL_ERROR);
    TorvSCSIStatus status;
    TorvGetSCSIStatus(t, &status);
    // SRB_STATUS_INTERNAL_ERROR reads back as a command that was not sent.
    EXPECT_EQ(status.CmdStatus, (u32)TORV_CMD_NOT_SENT);
    TorvDestroySCSITirp(t);
}

TEST_F(Requests, ReadsAndWritesAreRecognisedByMajorFunctionOrOpcode) {
    // The first six are the 6, 10 and 16 byte forms of READ and WRITE. The others also move data,
    // but not to or from addressed blocks.
    for (u8 opcode : {0x08, 0x0A, 0x28, 0x2A, 0x88, 0x8A, 0x12, 0x25, 0x3B}) {
        u8 data[512];
        // The CDB length of 10 does not suit every opcode here, which does no harm because these
        // requests are only classified and not sent.
        TorvSCSIRequest request{TORV_SCSI_DATA_IN, 10, {opcode}, data, sizeof data, 0, 0};
        Tirp* t = TorvCreateSCSITirp(native, &request);
        bool rw = opcode == 0x08 || opcode == 0x0A || opcode == 0x28 || opcode == 0x2A || opcode == 0x88 ||
                  opcode == 0x8A;
        EXPECT_EQ(TorvTirpIsRw(t), rw ? 1 : 0) << int(opcode);
        TorvDestroySCSITirp(t);
    }
    u8 buffer[kBlock];
    Tirp* rw = TorvCreateRwTirp(native, 0x123456789ull, buffer, kBlock, 1, 1, 1);
    EXPECT_EQ(TorvTirpIsRw(rw), 1);
    TorvDispatch(native, rw);
    EXPECT_EQ(TorvTirpSucceeded(rw), 1);
    std::vector<u8> cdb = target.LastCdb();
    ASSERT_EQ(cdb.size(), 16u);
    EXPECT_EQ(cdb[0], 0x88);  // the address needs READ(16)
    // READ(16) keeps its 8-byte address in bytes 2 to 9, highest byte first. 0x123456789 becomes
    // 00 00 00 01 23 45 67 89, so byte 5 holds 0x01 and byte 9 holds 0x89.
    EXPECT_EQ(cdb[5], 0x01);
    EXPECT_EQ(cdb[9], 0x89);
    TorvDestroyRwTirp(rw);
}

TEST_F(Requests, AHostReadIrpBecomesReadTen) {
    target.Blocks[3].fill(0xA5);
    std::vector<u8> buffer(kBlock);
    IRP* irp = IoAllocateIrp(1, 0);
    // A new IRP has no current stack location. This step makes its only one current, so the lookup
    // below finds it.
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_READ;
    location->Parameters.Read.Length = kBlock;
    location->Parameters.Read.ByteOffset.QuadPart = 3 * kBlock;
    irp->UserBuffer = buffer.data();
    // With no completion function the submission is synchronous and returns the final status.
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(irp->IoStatus.Information, kBlock);
    EXPECT_EQ(buffer, std::vector<u8>(kBlock, 0xA5));
    // The byte offset 3 * kBlock becomes block address 3 in bytes 2 to 5, and the length of one
    // block becomes a count of 1 in bytes 7 and 8.
    EXPECT_EQ(target.LastCdb(), (std::vector<u8>{0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0}));
    location->Parameters.Read.ByteOffset.QuadPart = 100;  // not on a block boundary
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    IoFreeIrp(irp);
}

TEST_F(Requests, APassThroughCarriesItsCdbDataAndSenseWithinItsBuffer) {
    // The header, the sense area and the data share one buffer, and the header finds the other two
    // by their offsets from its start.
    struct Buffer {
        SCSI_PASS_THROUGH Spt;
        u8 Sense[32];
        u8 Data[255];
    } buffer{};
    IRP* irp = IoAllocateIrp(1, 0);
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* location = IoGetCurrentIrpStackLocation(irp);
    location->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    location->Parameters.DeviceIoControl.IoControlCode = IOCTL_SCSI_PASS_THROUGH;
    location->Parameters.DeviceIoControl.InputBufferLength = sizeof buffer;
    location->Parameters.DeviceIoControl.OutputBufferLength = sizeof buffer;
    irp->AssociatedIrp.SystemBuffer = &buffer;
    // A finished request writes its results into the same buffer; SenseInfoLength, for one, goes
    // in as room and comes back as bytes used. The whole buffer is therefore set up anew before
    // each use, in place, so SystemBuffer stays valid.
    auto reset = [&](u8 opcode) {
        buffer = Buffer{};
        buffer.Spt.Length = sizeof buffer.Spt;
        buffer.Spt.CdbLength = 6;
        buffer.Spt.Cdb[0] = opcode;
        buffer.Spt.Cdb[4] = 255;
        buffer.Spt.DataIn = SCSI_IOCTL_DATA_IN;
        buffer.Spt.DataTransferLength = sizeof buffer.Data;
        buffer.Spt.DataBufferOffset = offsetof(Buffer, Data);
        buffer.Spt.SenseInfoLength = sizeof buffer.Sense;
        buffer.Spt.SenseInfoOffset = offsetof(Buffer, Sense);
    };
    reset(0x12);
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_SUCCESS);
    // INQUIRY data holds the vendor name in the eight bytes from offset 8.
    EXPECT_EQ(std::memcmp(buffer.Data + 8, "TESTVEND", 8), 0);
    EXPECT_EQ(buffer.Spt.ScsiStatus, SCSISTAT_GOOD);
    EXPECT_EQ(buffer.Spt.SenseInfoLength, 0);

    reset(0xEE);  // an opcode the target refuses: the command completed, the caller reads why
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(buffer.Spt.ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(buffer.Spt.SenseInfoLength, 18);
    // Byte 12 of fixed-format sense is the additional sense code, and 0x20 there means an invalid
    // operation code.
    EXPECT_EQ(buffer.Sense[12], 0x20);

    u32 commands = target.Commands.load();
    reset(0x12);
    buffer.Spt.DataBufferOffset = sizeof buffer - 10;  // data would run past the buffer
    // Only 10 of the 255 data bytes would fit behind that offset.
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    reset(0x12);
    buffer.Spt.Length = sizeof(SCSI_PASS_THROUGH32);  // the 32-bit layout is not what a kernel request carries
    EXPECT_EQ(TorvHostSubmit(top, irp, TIRP_KIND_HOST, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(target.Commands.load(), commands);
    IoFreeIrp(irp);
}

TEST_F(Requests, RequestsOfTheBaseKindsNeedNoIrp) {
    for (u32 kind : {TIRP_KIND_BASE1, TIRP_KIND_BASE2, TIRP_KIND_CONTROL}) {
        EXPECT_EQ(TorvHostSubmit(top, nullptr, kind, nullptr, nullptr), STATUS_SUCCESS);
    }
    // The same null IRP that the base kinds accept is refused for a host request, which has to
    // describe its I/O through one.
    EXPECT_EQ(TorvHostSubmit(top, nullptr, TIRP_KIND_HOST, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TorvHostSubmit(top, nullptr, 4, nullptr, nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(target.Commands.load(), 0u);
}

TEST_F(Requests, ASynchronousSendersSemaphoreIsSetOnlyWhileItWaits) {
    // Static because the local struct's functions cannot reach the test's automatic variables.
    static std::atomic<int> seenSet{0};
    struct Local {
        static void Dispatch(TorvDev* device, Tirp* t) {
            if (t->SyncSema != nullptr) {
                // The holding layer may take and release it (it starts at 0).
                EXPECT_EQ(TorvTryGetSema(t->SyncSema, nullptr), 0);
                // The put and the get cancel out and leave the count at 0. A count left over here
                // could end the sender's wait too early.
                TorvPutSema(t->SyncSema);
                TorvGetSema(t->SyncSema);
                seenSet++;
            }
            TorvDispatch(static_cast<TorvDev*>(device->CreatorObject), t);
        }
    };
    TA.Record.Dispatch = Local::Dispatch;
    seenSet = 0;
    HostSrb sync(0x28, 0, 1, true);
    EXPECT_EQ(sync.SubmitSync(top), STATUS_SUCCESS);
    EXPECT_EQ(seenSet.load(), 1);
    HostSrb async(0x28, 0, 1, true);
    ASSERT_EQ(async.SubmitAsync(top), STATUS_PENDING);
    TorvBaseWaitIdle();
    EXPECT_EQ(async.Completions.load(), 1);
    // Still 1, so the asynchronous request came through Dispatch with no semaphore.
    EXPECT_EQ(seenSet.load(), 1);
}

// The records of finished requests are reused with their semaphore: whatever count and holder
// one request's layers left on it, the next synchronous sender's starts at 0 with no holder.
TEST_F(Requests, ASynchronousSendersSemaphoreStartsAtZeroWhateverTheRequestBeforeLeft) {
    static std::atomic<int> startedClean{0};
    struct Local {
        static void Dispatch(TorvDev* device, Tirp* t) {
            u64 holder = 1;
            // The holder is checked before the try, which must fail on a count of 0. Both
            // conditions together make a clean start.
            if (TorvSemaHolder(t->SyncSema) == 0 && TorvTryGetSema(t->SyncSema, &holder) == 0) {
                startedClean++;
            }
            // From 0 the two puts raise the count to 2, and the try below takes one back. If that
            // remainder reached the next sender, its wait could end before its request did.
            TorvPutSema(t->SyncSema);
            TorvPutSema(t->SyncSema);
            TorvTryGetSema(t->SyncSema, nullptr);  // leaves a count of 1 and this thread as holder
            TorvDispatch(static_cast<TorvDev*>(device->CreatorObject), t);
        }
    };
    TA.Record.Dispatch = Local::Dispatch;
    startedClean = 0;
    // The first request may get a fresh record, so more are sent to give the reuse of a spoiled
    // one a chance to show.
    for (int i = 0; i < 3; i++) {
        HostSrb sync(0x28, 0, 1, true);
        EXPECT_EQ(sync.SubmitSync(top), STATUS_SUCCESS);
    }
    EXPECT_EQ(startedClean.load(), 3);
}

}  // namespace
