// What the end-to-end tests of Mp share: the machine (base, drivers, the default simulated
// network) booted in-process on the virtual clock, with the Mp objects of its native paths at
// hand. The default network's paths are listed by host bus, then array port, then LUN: path
// index = bus * 12 + port * 6 + LUN, LUNs 0-3 the volumes, 4 the configuration-database LUN, 5 a
// foreign disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "mp_core.h"
#include "registry/registry_store.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"
#include "../support/torv_test_boot.h"

#define MP_E2E_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\VyreMP\\Parameters"

inline constexpr u32 kMpE2eLunsPerPort = 6;
inline constexpr u32 kMpE2eVolumes = 4;
inline constexpr u64 kMpE2eVcmdbLun = 4;
inline constexpr u64 kMpE2eForeignLun = 5;

// The index in the machine's path list of (host bus, array port, LUN).
inline size_t MpE2ePath(u32 bus, u32 port, u64 lun) {
    return (bus * 2 + port) * kMpE2eLunsPerPort + static_cast<size_t>(lun);
}

// A work item that holds one of the extension's daemons in a base wait (so the host still counts
// as idle around it) until the test lets it go.
struct MpDaemonHold {
    TorvDaemonEntry entry{};
    TorvLock lock;
    TorvCondVar cv;
    bool released = false;
    explicit MpDaemonHold(u32 daemon) {
        TorvInitializeLock(&lock, "MpTestHoldLock", 100);
        TorvInitializeCondVar(&cv, "MpTestHoldCv");
        TorvEnqueueForDaemon(&mp::MpExt.daemons[daemon], &entry, Work, this);
    }
    ~MpDaemonHold() {
        TorvFreeCondVar(&cv);
        TorvFreeLock(&lock);
    }
    static void Work(void* arg) {
        auto* self = static_cast<MpDaemonHold*>(arg);
        TorvGetLock(&self->lock);
        while (!self->released) {
            TorvSleep(&self->cv, &self->lock);
        }
        TorvPutLock(&self->lock);
    }
    void Release() {
        TorvGetLock(&lock);
        released = true;
        TorvWakeup(&cv);
        TorvPutLock(&lock);
    }
};

class MpMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/mp-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        if (!parameters_.empty()) {
            ASSERT_EQ(TorvRegStoreOpen((root_ + "/registry.db").c_str()), TORV_REG_OK);
            for (const auto& [name, value] : parameters_) {
                ASSERT_EQ(TorvRegSetDword(MP_E2E_PARAMETERS_KEY, name, value), TORV_REG_OK);
            }
            TorvRegStoreClose();
        }
        // The NAS disks of the NAS network are JW's; these tests count the array's volumes.
        SimNetworkDesc network;
        SimCorvaniteVolumeNetwork(&network);
        std::string error;
        ASSERT_EQ(TorvTestBootMachine(&network, root_, &drivers_, &error), 0) << error;
        booted_ = true;
    }

    void TearDown() override {
        if (booted_) {
            TorvMachineShutdown();
            EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    // Parameters values to write before the machine boots (set them in the constructor).
    std::vector<std::pair<const char*, u32>> parameters_;
    // The drivers the machine boots: Mp alone, unless a test needs others beside it.
    std::vector<std::string> drivers_{"VyreMP"};

    static SimNetwork* Net() { return TorvMachineNetwork(); }
    static const SimPathInfo& Info(size_t path) { return TorvMachinePaths()[path]; }
    static TorvDev* Native(size_t path) { return TorvMachineNatives()[path]; }
    static mp::MpDevice* PathOf(size_t path) { return static_cast<mp::MpDevice*>(Native(path)->ClaimerObject); }
    static mp::MpVol* VolOf(size_t path) { return PathOf(path)->vol; }
    static SimScope PathScope(size_t path) {
        const SimPathInfo& p = Info(path);
        return SimScope{SIM_SCOPE_PATH, p.Initiator, p.Array, p.Port, p.Lun};
    }
    static mp::MpDevice* FindPathRecord(size_t path) {
        const SimPathInfo& p = Info(path);
        for (mp::MpDevice* record = mp::MpExt.pathHead; record != nullptr; record = record->next) {
            UlkNativeId id;
            std::memcpy(&id, record->deviceId.Id, sizeof id);
            if (id.Bus == p.Bus && id.Target == p.TargetId && id.Lun == p.LunId) {
                return record;
            }
        }
        return nullptr;
    }

    // Tests the path on the test's thread, as a management command would, and lets the work it
    // queued run.
    static int TestPath(size_t path, u32 flag = 0) {
        mp::MpDevice* record = PathOf(path);
        int answer = mp::MpTestPath(record, record->vol, flag);
        TorvBaseWaitIdle();
        return answer;
    }

    // Attaches the native device of a path again after its removal.
    static TorvDev* Reattach(size_t path) { return TorvMachineReattachPath(path); }

    // Removes a path's native device and lets the removal run as far as it can; true when the
    // device is gone.
    static bool Remove(size_t path) {
        EXPECT_NE(Native(path), nullptr);
        return TorvMachineRemovePath(path) == 0;
    }

    // After a removal: true once the device is gone (the machine then forgets it).
    static bool Settle(size_t path, TorvDev* native) {
        EXPECT_TRUE(Native(path) == native || Native(path) == nullptr);
        return Native(path) == nullptr || TorvMachineRemovePath(path) == 0;
    }

    static std::vector<TorvEventEntry> EventsWithId(u32 messageId) {
        std::vector<TorvEventEntry> found;
        for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
            if (entry.MessageId == messageId) {
                found.push_back(entry);
            }
        }
        return found;
    }

    static u32 VolumeDeviceCount() {
        u32 count = 0;
        for (mp::MpDevice* record = mp::MpExt.volDevHead; record != nullptr; record = record->next) {
            count++;
        }
        return count;
    }

    std::string root_;
    bool booted_ = false;
};
