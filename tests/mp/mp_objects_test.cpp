// The object model: volumes, paths, buses, array ports and path indexes, opened and closed as
// recognition and deletion do, with their keys, counters, limits and lock ranks.
#include <cstring>
#include <vector>

#include "mp_test_support.h"

using namespace mp;

namespace {

// Opens and closes the driver's objects directly and checks the lists and counts kept in MpExt.
// Opening a known key returns the same object with one more reference, and each open needs its own
// close. The last close frees paths, buses and ports, while a volume stays listed unless
// freeIdleVolumes is set. The fixture sets up the global state and its locks before each test, and
// afterwards checks that the lists are empty and that no memory remains under the four tags
// defined here.
#define MP_TEST_TAG_VOL TORV_TAG('M', 'p', 'V', 'l')
#define MP_TEST_TAG_PATH TORV_TAG('M', 'p', 'D', 'v')
#define MP_TEST_TAG_BUS TORV_TAG('M', 'p', 'B', 's')
#define MP_TEST_TAG_PORT TORV_TAG('M', 'p', 'P', 't')

// Builds a native device id from its three numbers, with every field not set here left at zero.
// The five bytes copied into Owner include the terminator. Ids from the same arguments name the
// same path, and a different lun alone makes another one.
UlkDeviceId NativeId(u32 bus, u64 target, u64 lun) {
    UlkDeviceId id{};
    std::memcpy(id.Owner, "vyre", 5);
    id.Format = 1;
    id.Kind = ULK_DEVID_NATIVE;
    UlkNativeId native{};
    native.Bus = bus;
    native.Target = target;
    native.Lun = lun;
    std::memcpy(id.Id, &native, sizeof native);
    return id;
}

// The extension-wide state as start leaves it, over a booted base; every object a test leaves
// open is its own to close, and the volumes kept on the list are freed at the end.
class MpObjectsTest : public MpBaseTest {
protected:
    // The order matters: the base comes up first, then the globals are reset, and only then are
    // the lock and the semaphore initialised inside them. MpLock gets the global rank, which lets
    // it be taken before the object locks.
    void SetUp() override {
        MpBaseTest::SetUp();
        MpResetGlobals();
        MpLogInit(&driver_);
        TorvInitializeLock(&MpExt.MpLock, "MpLock", MP_RANK_GLOBAL);
        TorvInitializeSema(&MpExt.MpSema, "MpSema", 1);
    }
    void TearDown() override {
        EXPECT_EQ(MpExt.pathHead, nullptr) << "a test left a path open";
        EXPECT_EQ(MpExt.buses, nullptr) << "a test left a bus open";
        EXPECT_EQ(MpExt.ports, nullptr) << "a test left a port open";
        // Volumes without references are normal here, since closing keeps them by default. The
        // list head moves on before the free, so the next pointer is not read from released
        // memory.
        while (MpVol* vol = MpExt.volumes) {
            EXPECT_EQ(vol->refs, 0u) << "a test left a volume open";
            MpExt.volumes = vol->next;
            TorvPlatformFree(vol);
        }
        TorvFreeSema(&MpExt.MpSema);
        TorvFreeLock(&MpExt.MpLock);
        // One sum covers all four kinds of object, so a leak of any of them fails the test. It has
        // to come after the loop above, which frees the idle volumes.
        EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_PATH) + TorvMemTagCount(MP_TEST_TAG_BUS) +
                      TorvMemTagCount(MP_TEST_TAG_PORT) + TorvMemTagCount(MP_TEST_TAG_VOL),
                  0u);
        MpBaseTest::TearDown();
    }
    DRIVER_OBJECT driver_{};
};

// ---- Volumes -------------------------------------------------------------------------------
TEST_F(MpObjectsTest, ANewVolumeTakesTheNextInstanceTheKeyAndItsNames) {
    // Key and policy are set before the open because a new volume takes both from the extension's
    // mode at that moment.
    MpExt.mode.reserveKey = 0x5678AB32;
    MpExt.mode.defaultPolicy = MP_POLICY_ROUND_ROBIN;
    MpVolKey id = 0x0000ABCD12345678ull;
    MpVol* vol = MpVolOpen(&id);
    ASSERT_NE(vol, nullptr);
    EXPECT_EQ(vol->instance, 0u);
    EXPECT_EQ(vol->volId, id);
    EXPECT_EQ(vol->refs, 1u);
    EXPECT_EQ(vol->reserveKey, 0x5678AB32u);
    EXPECT_STREQ(vol->name, "0x0000abcd12345678");
    EXPECT_EQ(vol->mode.policy, static_cast<u32>(MP_POLICY_ROUND_ROBIN));
    EXPECT_EQ(vol->mode.priority, 0u);
    EXPECT_EQ(vol->mode.logFlags, 0xFFFFFFFFu);
    EXPECT_EQ(vol->lastPath, nullptr);
    EXPECT_EQ(MpExt.volumes, vol);

    // Kind 2 wire layout: 0 | "Mp" | 1 | 2 | 0 | volId | zeros.
    const u8* raw = reinterpret_cast<const u8*>(&vol->deviceId);
    u32 word;
    u64 key;
    std::memcpy(&word, raw, 4);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(std::memcmp(raw + 4, "Mp\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    std::memcpy(&word, raw + 20, 4);
    EXPECT_EQ(word, 1u);
    std::memcpy(&word, raw + 24, 4);
    EXPECT_EQ(word, 2u);
    std::memcpy(&word, raw + 28, 4);
    EXPECT_EQ(word, 0u);
    std::memcpy(&key, raw + 32, 8);
    EXPECT_EQ(key, id);
    for (int i = 40; i < 64; i++) {
        EXPECT_EQ(raw[i], 0) << i;
    }

    MpVolKey other = 7;
    MpVol* second = MpVolOpen(&other);
    EXPECT_EQ(second->instance, 1u);
    EXPECT_EQ(MpExt.volumes, second) << "new volumes go to the head";
    EXPECT_EQ(MpVolOpen(&id), vol) << "the same key opens the same volume";
    EXPECT_EQ(vol->refs, 2u);
    // Two opens of this volume need two closes. The volumes then sit idle on the list until
    // TearDown frees them.
    MpVolClose(vol);
    MpVolClose(vol);
    MpVolClose(second);
}

TEST_F(MpObjectsTest, AnIdleVolumeStaysListedAndReopensWithTheSettingsOfANewOne) {
    MpVolKey id = 0x42;
    MpVol* vol = MpVolOpen(&id);
    u32 key = vol->reserveKey;
    vol->mode.policy = MP_POLICY_LEAST_BLOCKS;
    vol->mode.priority = 500;
    vol->mode.logFlags = 0;
    // Any non-null value will do, as the pointer is only compared and not followed. The reopen has
    // to clear it, so that no stale path is left behind.
    vol->lastPath = reinterpret_cast<MpDevice*>(vol);
    MpVolClose(vol);
    EXPECT_EQ(MpExt.volumes, vol);
    EXPECT_EQ(vol->refs, 0u);
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_VOL), 1u);

    // Changing the key of the extension shows whether the reopen copies it again. It must not: the
    // volume keeps its first key and its instance, while policy, priority, log flags and last path
    // go back to their starting values.
    MpExt.mode.reserveKey = key + 1;
    EXPECT_EQ(MpVolOpen(&id), vol);
    EXPECT_EQ(vol->instance, 0u);
    EXPECT_EQ(vol->reserveKey, key) << "keeps its key";
    EXPECT_EQ(vol->mode.policy, static_cast<u32>(MP_POLICY_ADAPTIVE));
    EXPECT_EQ(vol->mode.priority, 0u);
    EXPECT_EQ(vol->mode.logFlags, 0xFFFFFFFFu);
    EXPECT_EQ(vol->lastPath, nullptr);
    // Reopening uses up no instance number, so the counter still stands at one volume.
    EXPECT_EQ(MpExt.volCounter, 1u);
    MpVolClose(vol);
}

TEST_F(MpObjectsTest, WithFreeIdleVolumesTheLastCloseFreesTheVolume) {
    MpExt.mode.freeIdleVolumes = 1;
    MpLogMask |= MP_LOG_VOL_CREATE;
    MpVolKey id = 0x0000000100000002ull;
    MpVol* vol = MpVolOpen(&id);
    // The result is the same volume with a second reference, so there is no need to keep it. The
    // first close below then leaves the volume listed and the second one frees it.
    MpVolOpen(&id);
    MpVolClose(vol);
    EXPECT_EQ(MpExt.volumes, vol);
    MpVolClose(vol);
    EXPECT_EQ(MpExt.volumes, nullptr);
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_VOL), 0u);
    EXPECT_EQ(MpTraceLinesWith("Create volume 0000000100000002.").size(), 1u);
    EXPECT_EQ(MpTraceLinesWith("Destroy volume 0000000100000002.").size(), 1u);
}

TEST_F(MpObjectsTest, TheVolumeCounterStopsNewVolumesAtItsLimit) {
    MpVolKey known = 1;
    MpVol* vol = MpVolOpen(&known);
    // Puts the counter one step before its end. The next volume still gets 0xFFFFFFFE as its
    // instance, and the one after that is refused with null and leaves nothing on the list. A
    // known key is found before the limit matters.
    MpExt.volCounter = 0xFFFFFFFE;
    MpVolKey last = 2;
    MpVol* lastVol = MpVolOpen(&last);
    ASSERT_NE(lastVol, nullptr);
    EXPECT_EQ(lastVol->instance, 0xFFFFFFFEu);
    MpVolKey refused = 3;
    EXPECT_EQ(MpVolOpen(&refused), nullptr);
    EXPECT_EQ(MpFindVol(&refused), nullptr);
    EXPECT_EQ(MpVolOpen(&known), vol) << "a known volume still opens";
    MpVolClose(vol);
    MpVolClose(vol);
    MpVolClose(lastVol);
}

// ---- Paths ---------------------------------------------------------------------------------
TEST_F(MpObjectsTest, PathsAreKeyedByTheirNativeIdAndPushedAtTheHead) {
    // The two ids differ only in the lun, which is enough to make them separate paths.
    UlkDeviceId a = NativeId(1, 0x5006048000000001ull, 0);
    UlkDeviceId b = NativeId(1, 0x5006048000000001ull, 1);
    MpDevice* pa = MpDeviceOpen(&a);
    ASSERT_NE(pa, nullptr);
    EXPECT_EQ(MpExt.pathHead, pa);
    EXPECT_EQ(MpExt.pathTail, pa);
    EXPECT_EQ(pa->index, MP_NO_PATH_INDEX);
    MpDevice* pb = MpDeviceOpen(&b);
    EXPECT_EQ(MpExt.pathHead, pb);
    EXPECT_EQ(MpExt.pathTail, pa);
    EXPECT_EQ(MpDeviceOpen(&a), pa);
    EXPECT_EQ(pa->refs, 2u);
    // The find takes no reference, so it has no close of its own.
    EXPECT_EQ(MpFindPath(&b), pb);

    MpDeviceClose(pa);
    EXPECT_EQ(MpExt.pathTail, pa) << "still referenced";
    MpDeviceClose(pa);
    EXPECT_EQ(MpExt.pathHead, pb);
    EXPECT_EQ(MpExt.pathTail, pb) << "the tail moves back when the tail goes";
    MpDeviceClose(pb);
    EXPECT_EQ(MpExt.pathHead, nullptr);
    EXPECT_EQ(MpExt.pathTail, nullptr);
}

TEST_F(MpObjectsTest, ANewPathStartsDeadAndDeferredUnlessNewPathsStartNotDeferred) {
    // Moves the clock on by five seconds in nanoseconds. The creation time is kept in whole
    // seconds, hence the division in the check below.
    TorvClockAdvance(5000000000ull);
    UlkDeviceId a = NativeId(2, 9, 9);
    MpDevice* path = MpDeviceOpen(&a);
    // These two fields are given wrong values first, to show that MpDeviceInit sets them and does
    // not rely on a freshly opened path.
    path->active = 0;
    path->lastTest = 99;
    MpDeviceInit(path);
    EXPECT_EQ(path->dead, 1u);
    EXPECT_EQ(path->deferred, 1u);
    EXPECT_EQ(path->active, 1u);
    EXPECT_EQ(path->standby, 0u);
    EXPECT_EQ(path->seenAlive, 0u);
    EXPECT_EQ(path->lastTest, 0u);
    EXPECT_EQ(path->created, UlkPlatformGetTime() / 1000000000ull);
    MpExt.mode.newPathsNotDeferred = 1;
    MpDeviceInit(path);
    EXPECT_EQ(path->deferred, 0u);
    MpDeviceClose(path);
}

TEST_F(MpObjectsTest, AClosedPathGivesBackItsUsageCounts) {
    UlkDeviceId a = NativeId(3, 1, 1);
    MpDevice* path = MpDeviceOpen(&a);
    // The path owns this array, so its last close must free it. It is allocated under a tag of its
    // own, which lets the check count it separately.
    path->usage = static_cast<u32*>(TorvPlatformMalloc(12, TORV_MEM_CLASS_ZERO, TORV_TAG('M', 'p', 'U', 's')));
    MpDeviceClose(path);
    EXPECT_EQ(TorvMemTagCount(TORV_TAG('M', 'p', 'U', 's')), 0u);
}

// ---- Buses ---------------------------------------------------------------------------------
std::vector<u32> Instances() {
    std::vector<u32> out;
    for (MpBus* bus = MpExt.buses; bus != nullptr; bus = bus->next) {
        out.push_back(bus->busInstance);
    }
    return out;
}

TEST_F(MpObjectsTest, BusesTakeTheSmallestFreeInstance) {
    MpArrayPortId port = 0x1234;
    MpBus* b0 = MpBusOpen(0, &port);
    MpBus* b1 = MpBusOpen(1, &port);
    MpBus* b2 = MpBusOpen(2, &port);
    // The list is kept in descending order of instance, and the search for a free number depends
    // on that order. Closing instance 1 leaves 2 and 0, and the next new bus fills the gap and is
    // linked between them.
    EXPECT_EQ(Instances(), (std::vector<u32>{2, 1, 0}));
    EXPECT_EQ(MpBusOpen(1, &port), b1) << "the same key opens the same bus";
    EXPECT_EQ(b1->refs, 2u);
    MpBusClose(b1);
    MpBusClose(b1);
    EXPECT_EQ(Instances(), (std::vector<u32>{2, 0}));
    MpArrayPortId otherPort = 0x9999;
    MpBus* reused = MpBusOpen(1, &otherPort);
    EXPECT_EQ(reused->busInstance, 1u);
    EXPECT_EQ(Instances(), (std::vector<u32>{2, 1, 0}));

    MpBusClose(b0);
    // The list is now 2, 1, so the free number is 0 and the bus goes behind the tail. The bus
    // after it finds no gap and takes 3 at the head.
    MpBus* again = MpBusOpen(7, &port);
    EXPECT_EQ(again->busInstance, 0u) << "after a tail that is not 0";
    MpBus* next = MpBusOpen(8, &port);
    EXPECT_EQ(next->busInstance, 3u);
    EXPECT_EQ(Instances(), (std::vector<u32>{3, 2, 1, 0}));
    EXPECT_EQ(b2->created, UlkPlatformGetTime() / 1000000000ull);
    for (MpBus* bus : {b2, reused, again, next}) {
        MpBusClose(bus);
    }
}

TEST_F(MpObjectsTest, BusesBeyondTheLastInstanceShareALoadSlotAndSaySo) {
    std::vector<MpBus*> buses;
    MpArrayPortId port = 1;
    // Fills every instance from 0 to 1023 without a complaint. The extra bus below uses a number
    // outside this range, so it is not taken for a known one.
    for (u32 i = 0; i < MP_MAX_BUSPORTS; i++) {
        buses.push_back(MpBusOpen(i, &port));
    }
    EXPECT_TRUE(MpTraceLinesWith("Bus instance overflow").empty());
    MpBus* overflow = MpBusOpen(5000, &port);
    ASSERT_NE(overflow, nullptr);
    EXPECT_EQ(overflow->busInstance, 1024u);
    // The load slot is the instance masked to the table size: 1024 & 1023 is 0, the slot of the
    // first bus. The open still succeeds and only logs an error.
    EXPECT_EQ(overflow->busInstance & (MP_MAX_BUSPORTS - 1), buses[0]->busInstance);
    std::vector<TorvTraceLine> lines = MpTraceLinesWith("Bus instance overflow; increase MP_MAX_BUSPORTS_ORDER.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Level, VYRE_LOG_ERROR);
    MpBusClose(overflow);
    for (MpBus* bus : buses) {
        MpBusClose(bus);
    }
}

// ---- Array ports ---------------------------------------------------------------------------
TEST_F(MpObjectsTest, PortsAreKeyedByTheirFortyFourBytes) {
    u8 key[MP_PORT_KEY_SIZE];
    for (u32 i = 0; i < sizeof key; i++) {
        key[i] = static_cast<u8>(i);
    }
    MpPort* port = MpPortOpen(key);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->limit, 256u);
    EXPECT_EQ(std::memcmp(port->key, key, sizeof key), 0);
    EXPECT_EQ(MpPortOpen(key), port);
    EXPECT_EQ(port->refs, 2u);
    // The byte was 43 before. Changing the caller's buffer leaves the first port alone, because
    // the port holds its own copy of the key.
    key[43] = 1;  // one byte differs: another port
    MpPort* other = MpPortOpen(key);
    EXPECT_NE(other, port);
    EXPECT_EQ(MpExt.ports, other);
    // This port was opened twice, so the first close only drops a reference and it is still listed
    // after the other one is gone.
    MpPortClose(port);
    MpPortClose(other);
    EXPECT_EQ(MpExt.ports, port);
    MpPortClose(port);
    EXPECT_EQ(MpExt.ports, nullptr);
}

TEST_F(MpObjectsTest, ThePortKeyIsBuiltFromTheInquiryData) {
    u8 inquiry[255] = {};
    for (u32 i = 8; i < 32; i++) {
        inquiry[i] = static_cast<u8>('A' + i);
    }
    inquiry[122] = 0xA7;  // director byte: two nibbles
    inquiry[123] = 0x5C;  // port byte
    u8 key[MP_PORT_KEY_SIZE];
    // The filler makes a byte that the function fails to write stand out, the last one in
    // particular, which has to be set to 0.
    std::memset(key, 0xEE, sizeof key);
    MpPortKeyFromInquiry(inquiry, key);
    u8 serial[16];
    TorvRetrieveCorvQXRN(inquiry, serial);
    // The 44 bytes are 24 from inquiry offset 8, the 16 bytes of the serial, the port byte, the
    // two nibbles of the director byte and a zero. The director byte 0xA7 is split into 0x0A and
    // 0x07.
    EXPECT_EQ(std::memcmp(key, inquiry + 8, 24), 0);
    EXPECT_EQ(std::memcmp(key + 24, serial, 16), 0);
    EXPECT_EQ(key[40], 0x5C);
    EXPECT_EQ(key[41], 0x0A);
    EXPECT_EQ(key[42], 0x07);
    EXPECT_EQ(key[43], 0x00);
}

// ---- Path indexes --------------------------------------------------------------------------
TEST_F(MpObjectsTest, The65thPathGetsNoIndexAndAFreedIndexIsReused) {
    MpVolKey id = 0x0000ABCD12345678ull;
    MpVol* vol = MpVolOpen(&id);
    // Plain objects are enough, since handing out an index touches only the volume and the path.
    // They are not opened and so do not appear on the path list that TearDown checks.
    std::vector<MpDevice> paths(MP_MAX_PATHS + 2);
    for (u32 i = 0; i < MP_MAX_PATHS; i++) {
        MpPathIndexAlloc(vol, &paths[i]);
        EXPECT_EQ(paths[i].index, i);
    }
    // Each index is one bit of a 64-bit word, so all ones means that all 64 are taken.
    EXPECT_EQ(vol->pathIndexes, ~0ull);
    EXPECT_TRUE(MpTraceLinesWith("ILLEGAL CONFIGURATION").empty());
    MpPathIndexAlloc(vol, &paths[64]);
    EXPECT_EQ(paths[64].index, MP_NO_PATH_INDEX);
    std::vector<TorvTraceLine> lines =
        MpTraceLinesWith("ILLEGAL CONFIGURATION; TOO MANY PATHS TO VOL 0000abcd12345678!");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Level, VYRE_LOG_ERROR);

    MpPathIndexFree(vol, &paths[64]);
    EXPECT_EQ(vol->pathIndexes, ~0ull) << "a path without an index frees nothing";
    // Clears bit 5 alone, so the next path gets 5 as the only free index.
    MpPathIndexFree(vol, &paths[5]);
    MpPathIndexAlloc(vol, &paths[65]);
    EXPECT_EQ(paths[65].index, 5u);
    MpVolClose(vol);
}

// ---- Lock ranks ----------------------------------------------------------------------------
TEST_F(MpObjectsTest, TheObjectLocksNestInIncreasingRank) {
    MpVolKey id = 9;
    MpVol* vol = MpVolOpen(&id);
    UlkDeviceId nativeId = NativeId(4, 4, 4);
    MpDevice* path = MpDeviceOpen(&nativeId);
    MpArrayPortId portId = 0;
    MpBus* bus = MpBusOpen(4, &portId);
    u8 key[MP_PORT_KEY_SIZE] = {};
    MpPort* port = MpPortOpen(key);
    // The order is global, device, volume, bus, port. Code that holds several of these locks must
    // take them in this order.
    TorvGetLock(&MpExt.MpLock);
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    TorvGetLock(&bus->MpBusLock);
    TorvGetLock(&port->MpPortLock);
    TorvPutLock(&port->MpPortLock);
    TorvPutLock(&bus->MpBusLock);
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    TorvPutLock(&MpExt.MpLock);

    // In this style the death test runs the test program again for the child, which suits a
    // process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Taking the path lock while holding the volume lock goes down in rank and must end the
    // process with a message naming both, the wanted lock first. That happens in the child, so the
    // locks are free here and the closes below can go on.
    EXPECT_DEATH(
        {
            TorvGetLock(&vol->MpVolLock);
            TorvGetLock(&path->MpDeviceLock);
        },
        "MpDeviceLock.*MpVolLock");
    MpPortClose(port);
    MpBusClose(bus);
    MpDeviceClose(path);
    MpVolClose(vol);
}

}  // namespace
