// The periodic retests of Mpap's paths follow the array module's no-dead-path-tests flag: with
// it set neither dead nor live paths are retested, only deferred ones.
#include "mpap_machine.h"

namespace {

using namespace mpap;

class MpapPeriodicTest : public MpapMachineTest {
protected:
    void SetUp() override { Boot(); }
};

TEST_F(MpapPeriodicTest, TheModulesFlagKeepsThePeriodicTestsOff) {
    struct Case {
        u32 noTests;
        int deferred;
        int revives;
    } cases[] = {{0, 0, 1}, {1, 0, 0}, {1, 1, 1}};
    MpDevice* path = PathOf("bus1:hsv0:B-1:lun0");
    MpVol* vol = path->vol;
    MpLamDescriptor* module = vol->fork.module;
    ASSERT_NE(module, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "flag " << c.noTests << " deferred " << c.deferred);
        __atomic_store_n(&module->noDeadPathTests, c.noTests, __ATOMIC_RELAXED);
        TorvGetLock(&vol->MpVolLock);
        MpSetPathDead(path, 1);
        path->deferred = c.deferred;
        TorvPutLock(&vol->MpVolLock);
        TorvClockAdvance(4000 * kMpapSecond);
        TorvBaseWaitIdle();
        TorvGetLock(&vol->MpVolLock);
        EXPECT_EQ(path->dead, c.revives ? 0 : 1);
        TorvPutLock(&vol->MpVolLock);
    }
    __atomic_store_n(&module->noDeadPathTests, 0u, __ATOMIC_RELAXED);
}

}  // namespace
