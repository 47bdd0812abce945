// Takers of the gate that do not wait on a thread: queued while the gate is not theirs, let in
// (the gate taken for them) by whoever lets go of it, writers first, each in arrival order.
#include <string>
#include <vector>

#include "booted_base.h"
#include "mpm_gate.h"

namespace {

using namespace mpm;

struct Taker {
    TorvQueueLink link{};
    char name;
};

std::string gGranted;

void Grant(TorvQueueLink* link) { gGranted += TORV_CONTAINING_RECORD(link, Taker, link)->name; }

class MpmGateQueueTest : public BootedBase {
protected:
    void SetUp() override {
        BootedBase::SetUp();
        MpRWSemaInit(&gate, "MpmVolRWSema");
        gGranted.clear();
    }
    void TearDown() override {
        MpRWSemaFree(&gate);
        BootedBase::TearDown();
    }
    int Take(Taker& taker, bool writer) { return MpRWSemaTakeOrQueue(&gate, &taker.link, writer ? 1 : 0, Grant); }
    MpRWSema gate;
};

TEST_F(MpmGateQueueTest, AFreeGateIsTakenAtOnceAndNothingIsGranted) {
    Taker reader{{}, 'r'}, writer{{}, 'w'};
    EXPECT_EQ(Take(reader, false), 1);
    MpRWSemaReleaseReader(&gate);
    EXPECT_EQ(Take(writer, true), 1);
    EXPECT_EQ(MpRWSemaTryReader(&gate), 0) << "the writer is in";
    MpRWSemaReleaseWriter(&gate);
    EXPECT_EQ(gGranted, "");
}

// Behind a writer, queued readers are let in together when it leaves; a queued writer behind
// readers holds off new ones, and gets the gate when the last reader leaves.
TEST_F(MpmGateQueueTest, QueuedTakersAreLetInByWhoeverLetsGo) {
    Taker r1{{}, '1'}, r2{{}, '2'}, w{{}, 'w'}, r3{{}, '3'};
    MpRWSemaTakeWriter(&gate);
    EXPECT_EQ(Take(r1, false), 0);
    EXPECT_EQ(Take(r2, false), 0);
    MpRWSemaReleaseWriter(&gate);
    EXPECT_EQ(gGranted, "12");
    EXPECT_EQ(Take(w, true), 0) << "two readers are in";
    EXPECT_EQ(MpRWSemaTryReader(&gate), 0) << "a queued writer holds off new readers";
    EXPECT_EQ(Take(r3, false), 0);
    MpRWSemaReleaseReader(&gate);
    EXPECT_EQ(gGranted, "12");
    MpRWSemaReleaseReader(&gate);
    EXPECT_EQ(gGranted, "12w") << "the last reader let the writer in";
    MpRWSemaReleaseWriter(&gate);
    EXPECT_EQ(gGranted, "12w3");
    MpRWSemaReleaseReader(&gate);
    EXPECT_EQ(MpRWSemaTryWriter(&gate), 1) << "nothing is left in";
    MpRWSemaReleaseWriter(&gate);
}

}  // namespace
