// A paging write of Mpap's volume that finds no path waits for the array, then is parked: while
// parked it holds no volume gate, so a writer of the gate gets in, and it is sent again through
// the gate once paths return.
#include "mp_host_request.h"
#include "mpap_machine.h"

namespace {

using namespace mpap;

class MpapParkedTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }

    static u32 ParkedCount() {
        TorvGetLock(&MpExt.MpLock);
        u32 count = 0;
        for (TorvQueueLink* link = TorvQueueHead(&MpExt.notDone); link != nullptr; link = TorvQueueNext(link)) count++;
        TorvPutLock(&MpExt.MpLock);
        return count;
    }
    static bool GateFree(MpVol* vol) {
        if (!MpRWSemaTryWriter(vol->gate)) return false;
        MpRWSemaReleaseWriter(vol->gate);
        return true;
    }
};

TEST_F(MpapParkedTest, AParkedPagingWriteHoldsNoGateAndIsSentAgainThroughIt) {
    MpVol* vol = Vol("hsg0", 0);
    TorvDev* device = vol->pseudoPath->device;
    ASSERT_EQ(TorvHostRaiseUsageNotification(device, DeviceUsageTypeDumpFile, 1), STATUS_SUCCESS);
    SetCtlrLinks("hsg0", 'A', false);
    SetCtlrLinks("hsg0", 'B', false);
    MpIoRequest write;
    write.ReadWrite(false, 64, 1, SRB_CLASS_FLAGS_PAGING).SubmitAsync(device);
    TorvBaseWaitIdle();
    // The test daemon waits up to a minute for the array to answer, then parks the write.
    for (u32 second = 0; second < 90 && ParkedCount() == 0 && write.Completions() == 0; second++) {
        TorvClockAdvance(kMpapSecond);
        TorvBaseWaitIdle();
    }
    ASSERT_EQ(write.Completions(), 0u);
    ASSERT_EQ(ParkedCount(), 1u);
    EXPECT_TRUE(GateFree(vol)) << "the parked request keeps the volume gate";

    SetCtlrLinks("hsg0", 'A', true);
    SetCtlrLinks("hsg0", 'B', true);
    for (u32 second = 0; second < 30 && write.Completions() == 0; second++) {
        TorvClockAdvance(kMpapSecond);
        TorvBaseWaitIdle();
    }
    EXPECT_TRUE(write.Succeeded());
    EXPECT_EQ(ParkedCount(), 0u);
    EXPECT_TRUE(GateFree(vol)) << "the request let the gate go when it finished";
}

}  // namespace
