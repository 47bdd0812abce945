// The hphsx module's operations against the simulated dual-controller arrays: the claim with its
// merge and the LUN path report through each controller, the zero-length write under a
// persistent reservation, and the assignment with its refusals, slow and absent moves.
#include "mpap_hphsx_fixture.h"

namespace {

using namespace mpap_test;

// Runs the module's operations on a machine booted over simulated arrays and checks both the
// answer and its effect. A test names a path, gets its native device, calls an operation and
// compares the result with what the simulator now holds, such as a LUN's owner. What the module
// asked of its services is in the shared g_recorded, which SetUp clears after taking the power-on
// unit attentions. Tests that run several moves must reset that record, the fault rules and the
// ownership themselves. Waits advance a virtual clock.
MpTestResult Report(TorvDev* native, int* rc) {
    MpTestResult result;
    // Zeroed first, so a field that a failed report leaves alone reads 0 rather than stack
    // contents.
    std::memset(&result, 0, sizeof result);
    *rc = MpapHphsxLunPathReport(native, &result);
    return result;
}

// What one path should report. The lunState and defaultOwner fields are relative to the controller
// asked, not controller numbers: LUN 0 of hsg0 gives defaultOwner 0 through A and 1 through B,
// because 0 means that the reporting controller is itself the default.
struct ViewCase {
    const char* path;
    u8 ctlr, port, lunState, defaultOwner;
    const char* vendor;
    const char* serial;
    const char* thisName;
};

TEST_F(HphsxArrayTest, EachControllerReportsItsOwnView) {
    const ViewCase cases[] = {
        {"bus0:hsg0:A-0:lun0", 0, 0, MPAP_LUN_OWNED_HERE, 0, "DEC", "5000A1F2C3D40010", "Controller A [ID ZGC3D4001A]"},
        {"bus0:hsg0:B-1:lun0", 1, 1, MPAP_LUN_OWNED_BY_OTHER, 1, "DEC", "5000A1F2C3D40010", "Controller B [ID ZGC3D4001B]"},
        {"bus1:hsg0:A-1:lun1", 0, 1, MPAP_LUN_OWNED_BY_OTHER, 1, "DEC", "5000A1F2C3D40010", "Controller A [ID ZGC3D4001A]"},
        {"bus1:hsv0:B-0:lun1", 1, 0, MPAP_LUN_OWNED_HERE, 0, "HP", "5000A1F2C3D40020", "Controller B [ID ZGC3D4002B]"},
        {"bus0:hsv0:A-1:lun1", 0, 1, MPAP_LUN_OWNED_BY_OTHER, 1, "HP", "5000A1F2C3D40020", "Controller A [ID ZGC3D4002A]"},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.path);
        int rc;
        MpTestResult result = Report(Native(c.path), &rc);
        // A fatal failure here ends the whole test, so the remaining paths are not tried.
        ASSERT_EQ(rc, 0);
        const MpLunPathReport& r = result.lunPathReport;
        EXPECT_EQ(r.ctlr, c.ctlr);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.lun_state, c.lunState);
        EXPECT_EQ(r.default_owner, c.defaultOwner);
        EXPECT_STREQ(r.stsys_name, c.vendor);
        EXPECT_STREQ(r.stsys_sn, c.serial);
        // Names are indexed by controller number, so the reporting controller's own name sits in
        // the slot of its own number whichever controller answers.
        EXPECT_STREQ(r.ctlr_name[c.ctlr], c.thisName);
        // The expected LUN is taken from the last character of the path name, which works while
        // the LUN numbers are 0 and 1.
        EXPECT_EQ(r.lun, std::string(c.path).back() == '1' ? 1u : 0u);
        EXPECT_EQ(result.volIdValid, 1u);
        // A path through the controller that does not own the LUN also counts as ready, although
        // media reads through it fail.
        EXPECT_EQ(result.ready, 1u);
        EXPECT_EQ(result.notReady, 0u);
        // The inquiry data handed back with the report must still match when claimed with
        // checkOnly set.
        EXPECT_EQ(MpapHphsxClaim(Native(c.path), result.inquiry, 1), 1);
    }
}

TEST_F(HphsxArrayTest, AVolumeHasOneIdThroughBothControllersAndLunsDiffer) {
    // Claims with checkOnly 0, so the module reads the vital product data and merges it into the
    // inquiry buffer. The volume id is then taken from that buffer, which is why the claim has to
    // come first.
    auto idOf = [](const char* path) {
        u8 inquiry[MPAP_INQUIRY_SIZE] = {};
        EXPECT_EQ(UlkInquiry(Native(path), inquiry, nullptr), 0);
        EXPECT_EQ(MpapHphsxClaim(Native(path), inquiry, 0), 1) << path;
        EXPECT_GT(inquiry[4], MPAP_HPHSX_MIN_ADDITIONAL_LENGTH);
        MpLamVolId id;
        MpapGetVolIdFromInq(inquiry, &id);
        // The explicit length keeps zero bytes, so the whole id structure is compared and not just
        // the part before the first zero.
        return std::string(reinterpret_cast<const char*>(&id), sizeof id);
    };
    // Bus, controller and port all differ between these two paths, yet the id is the same. The
    // next two lines change just the LUN, then just the array.
    EXPECT_EQ(idOf("bus0:hsg0:A-0:lun0"), idOf("bus1:hsg0:B-1:lun0"));
    EXPECT_NE(idOf("bus0:hsg0:A-0:lun0"), idOf("bus0:hsg0:A-0:lun1"));
    EXPECT_NE(idOf("bus0:hsg0:A-0:lun0"), idOf("bus0:hsv0:A-0:lun0"));
}

TEST_F(HphsxArrayTest, AnUnreadablePageLeavesTheDeviceUnclaimedAndTheReportFailed) {
    TorvDev* native = Native("bus0:hsg0:A-0:lun0");
    u8 inquiry[MPAP_INQUIRY_SIZE] = {};
    ASSERT_EQ(UlkInquiry(native, inquiry, nullptr), 0);
    u8 before[MPAP_INQUIRY_SIZE];
    std::memcpy(before, inquiry, sizeof before);
    // Armed after the plain INQUIRY above, so the single failure falls on the claim's own page
    // read. The fixture's Fault always scopes its rule to bus 0, so the path under test has to be
    // a bus0 one.
    Fault("hsg0", "A-0", 0, 0x12, SIM_FAULT_TRANSPORT, 1);
    EXPECT_EQ(MpapHphsxClaim(native, inquiry, 0), 0);
    // A failed claim must not leave a half-merged buffer behind, since the volume id is read from
    // these bytes.
    EXPECT_EQ(std::memcmp(inquiry, before, sizeof before), 0);
    EXPECT_EQ(MpapHphsxClaim(native, inquiry, 0), 1) << "the next read works";

    // The first rule was used up by the failed claim, so the report needs a new one.
    Fault("hsg0", "A-0", 0, 0x12, SIM_FAULT_TRANSPORT, 1);
    int rc;
    MpTestResult result = Report(native, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(result.volIdValid, 0u);
    EXPECT_EQ(result.ready, 0u);
}

// LUN 0 starts on controller A and LUN 1 on B. The tests of the assignment build on this: a test
// read succeeds exactly where the path's controller owns the volume.
TEST_F(HphsxArrayTest, MediaAccessOnlyThroughTheOwner) {
    EXPECT_TRUE(TestRead(Native("bus0:hsg0:A-0:lun0")));
    EXPECT_FALSE(TestRead(Native("bus0:hsg0:B-0:lun0")));
    EXPECT_TRUE(TestRead(Native("bus0:hsg0:B-0:lun1")));
    EXPECT_FALSE(TestRead(Native("bus1:hsv0:A-1:lun1")));
}

TEST_F(HphsxArrayTest, TheZeroLengthWriteMeetsAReservationOfAnotherHost) {
    TorvDev* native = Native("bus0:hsv0:A-0:lun0");
    TorvSCSIStatus status;
    // The return value tells that the command completed, and the SCSI status is reported apart
    // from it. A caller has to look at both, as the reservation conflict below shows.
    EXPECT_EQ(MpapZeroLengthWrite(native, &status), 1);
    EXPECT_EQ(status.ScsiStatus, 0u);
    ASSERT_FALSE(g_recorded.traces.empty());
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // The device address that follows differs between runs.
    EXPECT_EQ(g_recorded.traces.front().rfind("MpapZeroLengthWrite: about to dispatch to pDevice 0x", 0), 0u);

    // Another host registers and takes write exclusive, registrants only.
    SimNetwork* net = TorvMachineNetwork();
    u32 other = SimAddInitiator(net, "other");
    u32 array = Array("hsv0");
    u8 list[24] = {};
    TorvTargetResult result;
    // Sends PERSISTENT RESERVE OUT as the other host. The parameter list is captured by reference,
    // so it must be filled in before each call; its length, 24, is in byte 8 of the command.
    auto prOut = [&](u8 action, u8 type) {
        const u8 cdb[10] = {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
        SimExecute(net, other, array, 0, 0, cdb, sizeof cdb, list, sizeof list, TORV_TARGET_DATA_OUT, &result);
    };
    const u8 tur[6] = {};
    SimExecute(net, other, array, 0, 0, tur, sizeof tur, nullptr, 0, TORV_TARGET_DATA_IN, &result);  // its unit attention
    list[15] = 0x77;  // service action key
    prOut(0x00, 0);   // REGISTER
    // REGISTER carries the new key in bytes 8 to 15, while RESERVE names the registered key in
    // bytes 0 to 7. The list is therefore cleared and 0x77 moves from byte 15 to byte 7.
    std::memset(list, 0, sizeof list);
    list[7] = 0x77;
    prOut(0x01, 0x05);  // RESERVE
    // This also covers the REGISTER, whose status is not checked: without a registered key the
    // RESERVE would end in a conflict.
    ASSERT_EQ(result.ScsiStatus, 0u);

    EXPECT_EQ(MpapZeroLengthWrite(native, &status), 1) << "the command completed";
    // 0x18 is RESERVATION CONFLICT. The return value is still 1, so the status alone tells this
    // case from a successful write.
    EXPECT_EQ(status.ScsiStatus, 0x18u);

    // Registered, this nexus may write again.
    u8 ours[24] = {};
    ours[15] = 0x42;
    TorvSCSIRequest request{};
    // Service action 0x06 registers the key and ignores an existing one, so no old key is needed.
    // It is sent through the same native device as the write, because a registration belongs to
    // the nexus that made it.
    const u8 cdb[10] = {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0};
    std::memcpy(request.Cdb, cdb, sizeof cdb);
    request.CdbLength = 10;
    request.Flags = TORV_SCSI_DATA_OUT;
    request.Data = ours;
    request.DataLength = sizeof ours;
    ASSERT_TRUE(SendOnce(native, &request, &status));
    EXPECT_EQ(MpapZeroLengthWrite(native, &status), 1);
    EXPECT_EQ(status.ScsiStatus, 0u);
}

TEST_F(HphsxArrayTest, AssignMovesTheVolumeToThePathsController) {
    // The move proves something only if the volume starts on the other controller.
    ASSERT_EQ(Owner("hsg0", 0), 0u);
    int result = -1;
    EXPECT_EQ(MpapHphsxAssign(Native("bus1:hsg0:B-0:lun0"), &result), 0);
    EXPECT_EQ(result, MPAP_ASSIGN_DONE);
    EXPECT_EQ(Owner("hsg0", 0), 1u);
    EXPECT_EQ(Owner("hsg0", 1), 1u) << "the other LUN stays";
    // No delay means the first report after the START already showed the new owner.
    EXPECT_TRUE(g_recorded.delays.empty());
    EXPECT_FALSE(TestRead(Native("bus0:hsg0:A-0:lun0")));
    // Ownership belongs to the controller and not to a port: the move went through B-0 on bus 1,
    // and B-1 on bus 0 can read as well.
    EXPECT_TRUE(TestRead(Native("bus0:hsg0:B-1:lun0")));
}

// The caller reads the result even when the assignment could not run at all: it holds "try
// again" before anything is sent.
TEST_F(HphsxArrayTest, TheResultIsTryAgainBeforeAnyCommand) {
    int result = -1;
    // SendOnce copies the watched value while the list of recorded commands is still empty. SetUp
    // left it empty, so the copy is made at the module's first command, and the starting -1 would
    // show a result not yet written.
    g_recorded.watched = &result;
    EXPECT_EQ(MpapHphsxAssign(Native("bus1:hsv0:A-1:lun1"), &result), 0);
    EXPECT_EQ(g_recorded.watchedAtFirstSend, MPAP_ASSIGN_TRY_AGAIN);
    EXPECT_EQ(result, MPAP_ASSIGN_DONE);
    EXPECT_EQ(TorvMemTagCount(TORV_TAG('M', 'p', 'T', 'r')), 0u) << "the report buffer is freed";
}

// A START that answers GOOD but lands late, or never, is watched by up to ten reports 1 s apart.
TEST_F(HphsxArrayTest, SlowAndAbsentMovesArePolled) {
    SetMoves("hsv0", SIM_HPHSX_MOVE_SLOW, 3500000000ull);
    int result = -1;
    EXPECT_EQ(MpapHphsxAssign(Native("bus0:hsv0:B-0:lun0"), &result), 0);
    EXPECT_EQ(result, MPAP_ASSIGN_DONE);
    // The move lands after 3.5 s. Reports at 0, 1, 2 and 3 s still show the old owner and the one
    // at 4 s shows the new one: five reports with four waits between them.
    EXPECT_EQ(g_recorded.delays, std::vector<u32>(4, 1));

    // Starts the list of delays afresh for the second move. The ownership is kept: the volume is
    // now on B, so a path through A asks for a real move.
    g_recorded = Recorded{};
    SetMoves("hsv0", SIM_HPHSX_MOVE_ABSENT, 0);
    result = -1;
    EXPECT_EQ(MpapHphsxAssign(Native("bus0:hsv0:A-0:lun0"), &result), 0);
    EXPECT_EQ(result, MPAP_ASSIGN_CANNOT);
    // Ten reports have nine gaps, and no wait follows the last one.
    EXPECT_EQ(g_recorded.delays, std::vector<u32>(9, 1));
    EXPECT_EQ(Owner("hsv0", 0), 1u);
}

// One fault on the START and what the assignment makes of it. A count of 0 makes the fault
// permanent, any other count ends it after that many commands; starts is the number of START
// commands expected, repeats included.
struct RefusalCase {
    const char* name;
    u32 kind;
    u32 count;
    u8 key, asc, ascq;
    int result;
    size_t starts;
};

TEST_F(HphsxArrayTest, ARefusedMoveTellsWhetherToTryAgain) {
    // Sense 02/04/03 alone gives a final refusal. With 0x22 the low four bits are still 2, yet the
    // result is to try again, so the whole byte is compared. A lasting unit attention costs four
    // STARTs, the first and three retries; two busy answers cost three, since the third one
    // succeeds.
    const RefusalCase cases[] = {
        {"manual intervention", SIM_FAULT_CHECK_CONDITION, 0, 0x02, 0x04, 0x03, MPAP_ASSIGN_CANNOT, 1},
        {"not ready with a further bit", SIM_FAULT_CHECK_CONDITION, 0, 0x22, 0x04, 0x03, MPAP_ASSIGN_TRY_AGAIN, 1},
        {"not ready, becoming ready", SIM_FAULT_CHECK_CONDITION, 0, 0x02, 0x04, 0x01, MPAP_ASSIGN_TRY_AGAIN, 1},
        {"illegal request", SIM_FAULT_CHECK_CONDITION, 0, 0x05, 0x24, 0x00, MPAP_ASSIGN_TRY_AGAIN, 1},
        {"transport", SIM_FAULT_TRANSPORT, 0, 0, 0, 0, MPAP_ASSIGN_TRY_AGAIN, 1},
        {"unit attention every time", SIM_FAULT_CHECK_CONDITION, 0, 0x06, 0x29, 0x00, MPAP_ASSIGN_TRY_AGAIN, 4},
        {"unit attention twice", SIM_FAULT_CHECK_CONDITION, 2, 0x06, 0x29, 0x00, MPAP_ASSIGN_DONE, 3},
        {"busy twice", SIM_FAULT_BUSY, 2, 0, 0, 0, MPAP_ASSIGN_DONE, 3},
    };
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Permanent rules from the case before would otherwise still apply, and the cases that end
        // in a completed move leave the volume on B. Both are put back so that the cases don't
        // depend on their order.
        SimClearFaults(TorvMachineNetwork());
        SimSetLunOwner(TorvMachineNetwork(), Array("hsg0"), 0, 0);
        g_recorded = Recorded{};
        Fault("hsg0", "B-1", 0, 0x1B, c.kind, c.count, c.key, c.asc, c.ascq);
        int result = -1;
        EXPECT_EQ(MpapHphsxAssign(Native("bus0:hsg0:B-1:lun0"), &result), 0);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(Sent(0x1B), c.starts);
        // After a successful START the first read works. After a failed one the path still leads
        // to the controller that does not own the volume, so both reads fail and no report
        // follows.
        EXPECT_EQ(g_recorded.testReads, c.result == MPAP_ASSIGN_DONE ? 1u : 2u) << "test reads up to the first success";
        if (c.result != MPAP_ASSIGN_DONE) {
            EXPECT_EQ(Sent(0x12), 0u) << "no reports without a start";
            EXPECT_EQ(Owner("hsg0", 0), 0u);
        }
    }
}

// A path whose controller already owns the volume: the START fails, the test read works, and the
// first report confirms.
TEST_F(HphsxArrayTest, AFailedStartOnTheOwnerStillCountsWhenTheTestReadWorks) {
    // The same sense data gave a final refusal through B-1 in the table above. What differs is the
    // path: A already owns the volume, so the read succeeds and outweighs the failed START.
    Fault("hsg0", "A-0", 0, 0x1B, SIM_FAULT_CHECK_CONDITION, 0, 0x02, 0x04, 0x03);
    int result = -1;
    EXPECT_EQ(MpapHphsxAssign(Native("bus0:hsg0:A-0:lun0"), &result), 0);
    EXPECT_EQ(result, MPAP_ASSIGN_DONE);
    EXPECT_EQ(g_recorded.testReads, 1u);
}

}  // namespace
