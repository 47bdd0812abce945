// The objects of the active-passive core: arrays shared per serial with their own test daemon,
// volumes keyed by the LUN world-wide name, the byte bitmap of path indexes, dense bus
// instances, and the delay that sleeps on an armed timer.
#include <atomic>
#include <cstring>
#include <thread>

#include "booted_base.h"
#include "mpm_core.h"

namespace {

using namespace mpm;

// Has to equal the tag that arrays are allocated under, or TorvMemTagCount() would not count them.
#define MPM_TEST_TAG_ARRAY TORV_TAG('M', 'm', 'A', 'r')

// Tests the objects on a booted base without the machine or its network. Paths, volumes and buses
// are made by hand, and MpExt holds the lists they are linked into.
class MpmObjectsTest : public BootedBase {
protected:
    // MpExt is cleared first because the daemon is created inside it. Clearing also removes what
    // an earlier test left, such as an exhausted volume counter.
    void SetUp() override {
        BootedBase::SetUp();
        std::memset(&MpExt, 0, sizeof MpExt);
        ASSERT_EQ(TorvCreateDaemon(&MpExt.daemons[MP_DAEMON_TEST], "MpmTestDaemon"), 0);
        MpObjectsStart();
    }
    // Undoes SetUp() in reverse, so the shared daemon outlives the objects that may use it.
    void TearDown() override {
        MpObjectsStop();
        TorvDestroyDaemon(&MpExt.daemons[MP_DAEMON_TEST]);
        BootedBase::TearDown();
    }
    // Shorter serials are padded with zeros. One of full length has no terminator, so the result
    // must be handled as bytes and not as a string.
    static void Serial(const char* text, u8 out[MP_SERIAL_SIZE]) {
        std::memset(out, 0, MP_SERIAL_SIZE);
        std::memcpy(out, text, std::min<size_t>(std::strlen(text), MP_SERIAL_SIZE));
    }
    // Ids differ only in their first byte, so numbers from 0 to 255 give distinct devices.
    static UlkDeviceId NativeId(u32 lun) {
        UlkDeviceId id{};
        id.Format = 1;
        id.Kind = 1;
        id.Id[0] = static_cast<u8>(lun);
        return id;
    }
};

TEST_F(MpmObjectsTest, TwoPathsOfOneArrayShareItAndTheLastCloseFreesIt) {
    u8 serial[MP_SERIAL_SIZE];
    Serial("APM00071203456", serial);
    MpArray* first = MpArrayOpen(serial);
    MpArray* second = MpArrayOpen(serial);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->refs, 2);
    EXPECT_EQ(first->sharedDaemon, 0);
    EXPECT_NE(first->testDaemon.Impl, MpExt.daemons[MP_DAEMON_TEST].Impl);
    u8 other[MP_SERIAL_SIZE];
    Serial("APM00071200001", other);
    MpArray* third = MpArrayOpen(other);
    EXPECT_NE(third, first);
    MpArrayClose(first);
    // Two arrays remain: the first, still held by its second reference, and the third.
    EXPECT_EQ(TorvMemTagCount(MPM_TEST_TAG_ARRAY), 2u);
    MpArrayClose(second);
    EXPECT_EQ(TorvMemTagCount(MPM_TEST_TAG_ARRAY), 1u);
    // The freed array must also have left the list, with the third as its new head.
    EXPECT_EQ(MpExt.arrays, third);
    MpArrayClose(third);
    EXPECT_EQ(MpExt.arrays, nullptr);
}

TEST_F(MpmObjectsTest, WithoutADaemonOfItsOwnTheArrayUsesTheSharedOneAndLeavesItRunning) {
    u8 serial[MP_SERIAL_SIZE];
    Serial("0123456789ABCDEF", serial);  // all 16 bytes: no terminating zero
    // Makes the creation of the array's own daemon fail, so that opening falls back to the shared
    // one instead of returning null.
    TorvInjectDaemonCreateFailure(0);
    MpArray* array = MpArrayOpen(serial);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(array->sharedDaemon, 1);
    EXPECT_EQ(array->testDaemon.Impl, MpExt.daemons[MP_DAEMON_TEST].Impl);
    MpArrayClose(array);
    std::atomic<int> ran{0};
    TorvDaemonEntry entry{};
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_TEST], &entry,
                         [](void* arg) { static_cast<std::atomic<int>*>(arg)->store(1); }, &ran);
    // Waiting here lets the callback run before its result is read, and before the entry and the
    // counter on this stack go away.
    TorvBaseWaitIdle();
    EXPECT_EQ(ran.load(), 1) << "the shared daemon was destroyed with the array";
}

TEST_F(MpmObjectsTest, AVolumeIsKindFiveOfItsWorldWideNameAndDeadUntilAPathTestsAlive) {
    const u8 volId[MP_VOL_ID_SIZE] = {0x60, 0x06, 0x01, 0x60, 0xab, 0xcd, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0xff};
    MpVol* vol = MpVolOpen(volId);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(MpVolOpen(volId), vol);
    EXPECT_EQ(vol->refs, 2u);
    EXPECT_EQ(vol->deviceId.Kind, 5u);
    EXPECT_STREQ(vol->deviceId.Owner, "Mpm");
    EXPECT_EQ(std::memcmp(vol->deviceId.Id, volId, 16), 0);
    // The name is the 16 id bytes as 32 upper-case hex digits, so 0xab appears as AB.
    EXPECT_STREQ(vol->name, "60060160ABCD000102030405060708FF");
    EXPECT_EQ(vol->defaultOwner, -1);
    EXPECT_EQ(vol->dead, 1);
    EXPECT_EQ(vol->everAlive, 0);
    // Each open needs its own close. Freeing the volume is a separate step after the last
    // reference is gone.
    MpVolClose(vol);
    MpVolClose(vol);
    MpVolFree(vol);
    MpExt.volCounter = MP_VOL_COUNTER_LIMIT;
    EXPECT_EQ(MpVolOpen(volId), nullptr) << "the instance counter is exhausted";
}

// Attaching gives a path the lowest free index and sets its bit; with all 64 taken it returns 1
// and leaves the path without a volume. Detaching clears the bit but does not free the path.
TEST_F(MpmObjectsTest, PathIndexesFillTheByteBitmapAndASixtyFifthPathIsRefused) {
    const u8 volId[MP_VOL_ID_SIZE] = {1};
    MpVol* vol = MpVolOpen(volId);
    ASSERT_NE(vol, nullptr);
    MpDevice* paths[MP_MAX_PATHS + 1];
    for (u32 i = 0; i <= MP_MAX_PATHS; i++) {
        UlkDeviceId id = NativeId(i);
        paths[i] = MpDeviceCreate(&id);
        ASSERT_NE(paths[i], nullptr);
        EXPECT_EQ(MpVolAttachPath(vol, paths[i]), i < MP_MAX_PATHS ? 0 : 1) << i;
    }
    EXPECT_EQ(paths[40]->index, 40u);
    EXPECT_EQ(paths[MP_MAX_PATHS]->vol, nullptr);
    for (u32 i = 0; i < MP_PATH_BITMAP_BYTES; i++) {
        EXPECT_EQ(vol->pathIndexes.bytes[i], 0xFF);
    }
    // The owner must survive the loss of one path among many and be forgotten only when the last
    // path is detached.
    vol->ownerKnown = 1;
    MpVolDetachPath(paths[40]);
    // 40 / 8 is byte 5 and 40 % 8 is bit 0, so 0xFF becomes 0xFE.
    EXPECT_EQ(vol->pathIndexes.bytes[5], 0xFE) << "index 40 is bit 0 of byte 5";
    EXPECT_EQ(vol->ownerKnown, 1);
    UlkDeviceId id = NativeId(200);
    MpDevice* again = MpDeviceCreate(&id);
    EXPECT_EQ(MpVolAttachPath(vol, again), 0);
    EXPECT_EQ(again->index, 40u) << "the lowest free index";
    MpVolDetachPath(again);
    MpDeviceFree(again);
    for (u32 i = 0; i < MP_MAX_PATHS; i++) {
        if (i != 40) {
            MpVolDetachPath(paths[i]);
        }
    }
    EXPECT_EQ(vol->ownerKnown, 0) << "the last path took the owner with it";
    // Frees path 40, detached earlier, and the refused 65th path along with the others.
    for (MpDevice* path : paths) {
        MpDeviceFree(path);
    }
    MpVolClose(vol);
    MpVolFree(vol);
}

TEST_F(MpmObjectsTest, BusInstancesStayDenseAndTheKeyHasAllThreeParts) {
    MpBusPortKey key{0, 1, {}};
    Serial("SERIAL", key.serial);
    MpBus* a = MpBusOpen(2, &key);
    key.sp = 1;
    MpBus* b = MpBusOpen(2, &key);
    key.serial[0] = 'T';
    MpBus* c = MpBusOpen(2, &key);
    // Equal to the key that opened b, but a separate object, so the match must be made by content
    // and not by address.
    MpBusPortKey same{1, 1, {}};
    Serial("SERIAL", same.serial);
    MpBus* bAgain = MpBusOpen(2, &same);
    EXPECT_EQ(bAgain, b);
    EXPECT_EQ(a->busInstance, 0u);
    EXPECT_EQ(b->busInstance, 1u);
    EXPECT_EQ(c->busInstance, 2u);
    // Bus b was opened twice, so its instance 1 becomes free only with the second close.
    MpBusClose(b);
    MpBusClose(bAgain);
    MpBus* d = MpBusOpen(3, &key);
    EXPECT_EQ(d->busInstance, 1u) << "the smallest free instance";
    // The head is still c with instance 2, although d was opened later: a new bus is not simply
    // put at the front.
    EXPECT_EQ(MpExt.buses, c);
    MpBusClose(a);
    MpBusClose(c);
    MpBusClose(d);
    EXPECT_EQ(MpExt.buses, nullptr);
}

// MpDelay() blocks until the virtual clock moves, so it runs on a second thread while the test
// advances the clock.
class MpmDelayTest : public MpmObjectsTest {
protected:
    // Runs MpDelay(seconds) on a thread of its own until it has armed its timer.
    void Start(u32 seconds) {
        thread_ = std::thread([this, seconds] {
            MpDelay(seconds);
            done_ = 1;
        });
        // Advancing the clock before the timer is armed would not count toward the delay, and the
        // thread would then sleep on. The check of done_ ends the wait if the delay returns
        // without being seen armed.
        for (;;) {
            TorvGetLock(&MpExt.timeoutIdsLock);
            bool armed = MpExt.armed != nullptr;
            TorvPutLock(&MpExt.timeoutIdsLock);
            if (armed || done_.load()) return;
            std::this_thread::yield();
        }
    }
    // Must be called before the fixture is destroyed, because destroying a thread that can still
    // be joined ends the program.
    void Join() { thread_.join(); }
    std::thread thread_;
    std::atomic<int> done_{0};
};

TEST_F(MpmDelayTest, ADelaySleepsItsSecondsOnTheBaseClockEvenWhenTheFirstArmFails) {
    TorvInjectTimeoutFailure(1);
    Start(2);
    // 1999 ms is one short of the two seconds, so the delay must still be asleep; the next
    // millisecond completes it. The injected failure must neither shorten nor lengthen that time.
    TorvClockAdvance(1999 * 1000000ull);
    EXPECT_EQ(done_.load(), 0);
    TorvClockAdvance(1000000ull);
    Join();
    EXPECT_EQ(done_.load(), 1);
    EXPECT_EQ(MpExt.armed, nullptr) << "the delay's link left the armed-timer list";
}

}  // namespace
