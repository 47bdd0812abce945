// Mp claims the high-end paths of the default network: volumes grouped by volume id, buses and
// array ports, path indexes, the first test and registration of every path, the exported path
// and volume devices; it refuses the configuration-database LUN and the foreign disk. Paths go
// by PnP removal (drained under load, kept when configured) and come back.
#include <atomic>
#include <set>
#include <thread>

#include "mp_e2e_held_retry.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

class MpRecognizeTest : public MpMachineTest {
protected:
    static ::TorvExtension* Mp() { return TorvBaseFindExtension("Mp"); }

    static u32 VolumeCount() {
        u32 count = 0;
        for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
            count++;
        }
        return count;
    }

    // The vendor reservation with a key, sent down a native path: GOOD only when that nexus
    // registered the key.
    static u32 VendorReserve(TorvDev* native, u32 key) {
        u8 cdb[MP_PR_OUT_CDB_SIZE];
        MpVendorPrOutCdb(MP_VENDOR_PR_RESERVE, key, cdb);
        TorvSCSIStatus status;
        MpSendCommand(native, cdb, sizeof cdb, nullptr, 0, 0, &status);
        EXPECT_EQ(status.CmdStatus, TORV_CMD_COMPLETED);
        return status.ScsiStatus;
    }
    static void VendorRelease(TorvDev* native) {
        u8 cdb[MP_PR_OUT_CDB_SIZE];
        MpVendorPrOutCdb(MP_VENDOR_PR_RELEASE, 0, cdb);
        TorvSCSIStatus status;
        MpSendCommand(native, cdb, sizeof cdb, nullptr, 0, 0, &status);
        EXPECT_EQ(status.ScsiStatus, SCSISTAT_GOOD);
    }
};

TEST_F(MpRecognizeTest, ClaimsTheHighEndPathsAndGroupsThemByVolumeId) {
    std::set<MpVol*> volumes;
    for (size_t i = 0; i < TorvMachinePaths().size(); i++) {
        u64 lun = Info(i).LunId;
        TorvDev* native = Native(i);
        if (lun == kMpE2eVcmdbLun || lun == kMpE2eForeignLun) {
            EXPECT_NE(TorvBaseDeviceClaimer(native), Mp()) << Info(i).Name;
            EXPECT_EQ(native->ClaimerObject, nullptr) << Info(i).Name;
            EXPECT_EQ(TorvBaseDeviceStartCount(native), 0u) << "refused, and stopped again: " << Info(i).Name;
            continue;
        }
        ASSERT_EQ(TorvBaseDeviceClaimer(native), Mp()) << Info(i).Name;
        MpDevice* path = PathOf(i);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(path->native, native);
        EXPECT_EQ(TorvBaseDeviceUpper(native), path->pathDevice);
        EXPECT_TRUE(TorvBaseDeviceIsExported(path->pathDevice));
        EXPECT_EQ(path->pathDevice->CreatorObject, path);
        EXPECT_EQ(TorvBaseDeviceStartCount(native), 1u);
        // Tested at recognition: alive, not deferred, its identity kept.
        EXPECT_EQ(path->dead, 0u) << Info(i).Name;
        EXPECT_EQ(path->deferred, 0u) << Info(i).Name;
        EXPECT_EQ(path->seenAlive, 1u);
        EXPECT_EQ(path->bCurrentInfoValid, 1u);
        EXPECT_EQ(path->lastTestResult, 1u);
        EXPECT_NE(path->lastTest, 0u);
        EXPECT_EQ(path->addVolId, path->vol->volId);
        EXPECT_EQ(path->model, 16u);
        volumes.insert(path->vol);
        // The paths of one LUN share its volume.
        EXPECT_EQ(path->vol, VolOf(MpE2ePath(0, 0, lun)));
    }
    EXPECT_EQ(volumes.size(), kMpE2eVolumes);
    EXPECT_EQ(VolumeCount(), kMpE2eVolumes);

    for (MpVol* vol : volumes) {
        EXPECT_EQ(vol->refs, 5u) << "four paths and the volume device";
        EXPECT_EQ(vol->pathIndexes, 0xFull);
        std::set<u32> indexes;
        u32 paths = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            indexes.insert(path->index);
            paths++;
        }
        EXPECT_EQ(paths, 4u);
        EXPECT_EQ(indexes, (std::set<u32>{0, 1, 2, 3}));
        ASSERT_NE(vol->volumeDevice, nullptr);
        EXPECT_EQ(vol->volumeDevice->vol, vol);
        EXPECT_EQ(vol->volumeDevice->native, nullptr);
        TorvDev* device = vol->volumeDevice->pathDevice;
        ASSERT_NE(device, nullptr);
        EXPECT_TRUE(TorvBaseDeviceIsExported(device));
        EXPECT_EQ(device->CreatorObject, vol->volumeDevice);
        ASSERT_NE(vol->volumeIdInfo, nullptr);
        EXPECT_EQ(vol->volumeIdInfo->Device, device);
        EXPECT_EQ(std::memcmp(&vol->volumeIdInfo->Id, &vol->deviceId, sizeof vol->deviceId), 0);
        EXPECT_EQ(vol->notReady, 0u);
    }
    EXPECT_EQ(VolumeDeviceCount(), kMpE2eVolumes);
    // Four volumes: the array serial and each device number.
    EXPECT_EQ(VolOf(MpE2ePath(0, 0, 0))->volId, 0x0000190300184120ull);
    EXPECT_EQ(VolOf(MpE2ePath(0, 0, 3))->volId, 0x1000190300184123ull);
    // No path was reported dead or alive while it came up.
    EXPECT_TRUE(EventsWithId(MP_MSG_PATH_DEAD).empty());
    EXPECT_TRUE(EventsWithId(MP_MSG_PATH_ALIVE).empty());
}

TEST_F(MpRecognizeTest, MakesOneBusPerHostBusAndArrayPortAndOnePortObjectPerArrayPort) {
    // The array-port id: the array (serial digits and "4D"), the director, the port.
    const u64 portA = 0x019030014D060ull;  // FA-7A: director 6, port 0
    const u64 portB = 0x019030014D191ull;  // FA-10B: director 25, port 1
    std::set<std::pair<u32, u64>> keys;
    std::vector<u32> instances;
    for (MpBus* bus = MpExt.buses; bus != nullptr; bus = bus->next) {
        keys.insert({bus->busNumber, bus->arrayPortId});
        instances.push_back(bus->busInstance);
        EXPECT_EQ(bus->refs, 4u) << "one path of each volume";
        EXPECT_NE(bus->lastTest, 0u);
        EXPECT_EQ(bus->killed, 0u);
    }
    EXPECT_EQ(keys, (std::set<std::pair<u32, u64>>{{0, portA}, {0, portB}, {1, portA}, {1, portB}}));
    EXPECT_EQ(instances, (std::vector<u32>{3, 2, 1, 0})) << "smallest free instances, kept descending";

    u32 ports = 0;
    for (MpPort* port = MpExt.ports; port != nullptr; port = port->next) {
        ports++;
        EXPECT_EQ(port->refs, 8u);
        EXPECT_EQ(port->limit, 256u);
        EXPECT_EQ(std::memcmp(port->key, "QEL     CORVANITE       ", 24), 0);
        EXPECT_EQ(std::memcmp(port->key + 24, "000190300184\0\0\0\0", 16), 0);
        u8 portByte = port->key[40];
        u8 director = portByte == 0 ? 6 : 25;
        EXPECT_EQ(port->key[41], director >> 4);
        EXPECT_EQ(port->key[42], director & 0xF);
        EXPECT_EQ(port->key[43], 0);
    }
    EXPECT_EQ(ports, 2u);
    // Each path's bus and port are those of its nexus.
    MpDevice* path = PathOf(MpE2ePath(1, 1, 2));
    EXPECT_EQ(path->bus->busNumber, 1u);
    EXPECT_EQ(path->bus->arrayPortId, portB);
    EXPECT_EQ(path->port->key[40], 1);
    EXPECT_EQ(path->director, 25);
    EXPECT_EQ(path->portByte, 1);
}

TEST_F(MpRecognizeTest, RegistersThisHostsKeyOnEveryPath) {
    for (size_t i = 0; i < TorvMachinePaths().size(); i++) {
        if (Info(i).LunId >= kMpE2eVolumes) {
            continue;
        }
        u32 key = VolOf(i)->reserveKey;
        ASSERT_NE(key, 0u);
        EXPECT_EQ(VendorReserve(Native(i), key + 1), SCSISTAT_RESERVATION_CONFLICT) << "a key nobody registered";
        EXPECT_EQ(VendorReserve(Native(i), key), SCSISTAT_GOOD) << Info(i).Name;
        VendorRelease(Native(i));
    }
}

TEST_F(MpRecognizeTest, RemovalUnderLoadDrainsThePathAndThenDeletesIt) {
    MpVol* vol = VolOf(MpE2ePath(0, 0, 0));
    MpDevice* path = vol->paths;
    size_t i = 0;
    while (PathOf(i) != path) {
        i++;
    }
    MpBus* bus = path->bus;
    MpPort* port = path->port;
    u32 index = path->index;
    TorvDev* native = Native(i);

    // A test that waits on the array (its INQUIRY answered only after five seconds) and a read
    // outstanding on the path.
    SimFaultRule slow;
    slow.Scope = PathScope(i);
    slow.Opcode = 0x12;
    slow.Kind = SIM_FAULT_DELAY;
    slow.DelayNs = 5000000000ull;
    ASSERT_NE(SimAddFault(Net(), slow), 0u);
    std::atomic<int> answer{1};
    std::thread test([&] { answer = MpTestPath(path, vol, 0); });
    for (;;) {
        TorvGetLock(&vol->MpVolLock);
        u32 running = path->testsRunning;
        TorvPutLock(&vol->MpVolLock);
        if (running != 0) {
            break;
        }
        std::this_thread::yield();
    }
    MpHeldRetry load(Net(), PathScope(i), vol);

    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    test.join();  // the removal ended the waiting INQUIRY as not sent
    EXPECT_EQ(answer, 0);
    ASSERT_TRUE(load.WaitForTheDrain());
    ASSERT_EQ(FindPathRecord(i), path);
    TorvGetLock(&vol->MpVolLock);
    EXPECT_EQ(path->closing, 1u);
    EXPECT_EQ(path->outstanding, 0u) << "the read failed on the cut target";
    EXPECT_EQ(path->holds, 1u) << "its retry holds the path";
    EXPECT_EQ(path->dead, 1u);
    TorvPutLock(&vol->MpVolLock);
    EXPECT_EQ(path->native, native);
    EXPECT_EQ(path->pathDevice, nullptr) << "the path device goes before the drain";
    EXPECT_EQ(MpTestPath(path, vol, 0), -1) << "a closing path is not tested";
    EXPECT_EQ(load.Read().Completions(), 0u);

    // The retry runs elsewhere: the drain ends and the path goes with its references.
    load.Release();
    EXPECT_TRUE(Settle(i, native));
    EXPECT_EQ(FindPathRecord(i), nullptr);
    EXPECT_EQ(vol->refs, 4u);
    EXPECT_EQ(vol->pathIndexes & (1ull << index), 0u);
    EXPECT_EQ(bus->refs, 3u);
    EXPECT_EQ(port->refs, 7u);
    for (MpDevice* p = vol->paths; p != nullptr; p = p->volNext) {
        EXPECT_NE(p, path);
    }
    EXPECT_NE(vol->volumeDevice, nullptr) << "the volume keeps its device and its other paths";
}

TEST_F(MpRecognizeTest, AConfiguredPathSurvivesRemovalWithItsIndexAndIsTakenBack) {
    const size_t i = MpE2ePath(1, 1, 2);
    MpDevice* path = PathOf(i);
    MpVol* vol = path->vol;
    u32 index = path->index;
    TorvGetSema(&MpExt.MpSema);
    path->configured = 1;  // as command 20 makes a path persistent
    TorvPutSema(&MpExt.MpSema);

    ASSERT_TRUE(Remove(i));
    EXPECT_EQ(FindPathRecord(i), path);
    EXPECT_EQ(path->native, nullptr);
    EXPECT_EQ(path->pathDevice, nullptr);
    EXPECT_EQ(path->closing, 0u);
    EXPECT_EQ(path->vol, vol);
    EXPECT_EQ(path->index, index);
    EXPECT_NE(vol->pathIndexes & (1ull << index), 0u);
    EXPECT_EQ(vol->refs, 5u);
    EXPECT_EQ(MpTestPath(path, vol, 0), -1) << "a path without its device is not tested";

    TorvDev* native = Reattach(i);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(TorvBaseDeviceClaimer(native), Mp());
    EXPECT_EQ(PathOf(i), path) << "the record is taken back";
    EXPECT_EQ(path->native, native);
    EXPECT_EQ(path->index, index);
    EXPECT_EQ(path->dead, 0u);
    EXPECT_TRUE(TorvBaseDeviceIsExported(path->pathDevice));
    EXPECT_EQ(vol->refs, 5u);
}

TEST_F(MpRecognizeTest, AVolumeWhoseLastPathGoesStaysListedAndIsReusedWhenAPathReturns) {
    const u64 lun = 3;
    MpVol* vol = VolOf(MpE2ePath(0, 0, lun));
    u64 instance = vol->instance;
    u64 volId = vol->volId;
    for (u32 bus = 0; bus < 2; bus++) {
        for (u32 port = 0; port < 2; port++) {
            ASSERT_TRUE(Remove(MpE2ePath(bus, port, lun)));
        }
    }
    EXPECT_EQ(vol->paths, nullptr);
    EXPECT_EQ(vol->pathIndexes, 0u);
    EXPECT_EQ(vol->refs, 1u) << "the volume device still holds it";
    // The volume device goes too: nothing holds the volume, yet it stays listed.
    EXPECT_EQ(TorvBaseUnconfigDeviceId(&vol->deviceId), nullptr);
    EXPECT_EQ(vol->refs, 0u);
    EXPECT_EQ(vol->volumeDevice, nullptr);
    EXPECT_EQ(VolumeDeviceCount(), kMpE2eVolumes - 1);
    TorvGetSema(&MpExt.MpSema);
    EXPECT_EQ(MpFindVol(&volId), vol);
    TorvPutSema(&MpExt.MpSema);
    vol->mode.policy = MP_POLICY_ROUND_ROBIN;
    vol->mode.logFlags = 0;

    const size_t back = MpE2ePath(1, 0, lun);
    TorvDev* native = Reattach(back);
    ASSERT_EQ(TorvBaseDeviceClaimer(native), Mp());
    EXPECT_EQ(VolOf(back), vol) << "the listed volume is reused";
    EXPECT_EQ(vol->instance, instance);
    EXPECT_EQ(vol->mode.policy, static_cast<u32>(MpExt.mode.defaultPolicy)) << "reopened as a new volume";
    EXPECT_EQ(vol->mode.logFlags, 0xFFFFFFFFu);
    EXPECT_EQ(PathOf(back)->index, 0u);
    EXPECT_EQ(vol->refs, 2u);
    ASSERT_NE(vol->volumeDevice, nullptr) << "its first live path exports it again";
    EXPECT_TRUE(TorvBaseDeviceIsExported(vol->volumeDevice->pathDevice));
    EXPECT_EQ(VolumeCount(), kMpE2eVolumes);
}

// Adding a path whose record is already in a volume (a lookup that missed it) is refused: linking
// it again would make the volume's path list a cycle that path choice walks for ever.
TEST_F(MpRecognizeTest, AddingAPathThatIsAlreadyInAVolumeIsRefused) {
    MpDevice* path = PathOf(MpE2ePath(0, 1, 2));
    MpVol* vol = path->vol;
    const u32 pathRefs = path->refs;
    const u32 volRefs = vol->refs;
    TorvGetSema(&MpExt.MpSema);
    EXPECT_EQ(MpAddPath(&path->deviceId, path->addInquiry, &path->addVolId), nullptr);
    TorvPutSema(&MpExt.MpSema);
    u32 linked = 0;
    for (MpDevice* p = vol->paths; p != nullptr && linked <= 64; p = p->volNext) {
        linked += p == path ? 1 : 0;
    }
    EXPECT_EQ(linked, 1u);
    EXPECT_EQ(path->refs, pathRefs);
    EXPECT_EQ(vol->refs, volRefs);
}

}  // namespace
