// What the I/O tests of Mp share: host requests as a disk class driver sends them (an IRP whose
// current stack location carries an SRB, or a SCSI pass-through), sent to the machine's
// exported devices synchronously or with a completion callback that counts how often each
// request was completed, and the checks that every load counter of a volume is back to 0.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "mp_e2e_support.h"
#include "mp_host_request.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

inline constexpr u64 kSecond = 1000000000ull;

class MpIoTest : public MpMachineTest {
protected:
    // Every volume carries a priority, so that each request puts a weight on its bus that its
    // completion must take off again (ExpectNoLoad).
    static constexpr u32 kPriority = 7;
    void SetUp() override {
        MpMachineTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (mp::MpVol* vol = mp::MpExt.volumes; vol != nullptr; vol = vol->next) {
            TorvGetLock(&vol->MpVolLock);
            vol->mode.priority = kPriority;
            TorvPutLock(&vol->MpVolLock);
        }
    }

    // The exported volume device of a volume LUN (0-3) and its Mp objects.
    static mp::MpVol* Vol(u64 lun) { return VolOf(MpE2ePath(0, 0, lun)); }
    static TorvDev* VolumeDevice(u64 lun) { return Vol(lun)->volumeDevice->pathDevice; }
    // The four paths of a volume LUN in the machine's path list.
    static std::vector<size_t> PathsOf(u64 lun) {
        return {MpE2ePath(0, 0, lun), MpE2ePath(0, 1, lun), MpE2ePath(1, 0, lun), MpE2ePath(1, 1, lun)};
    }
    // Requests that reached the native device of a path (tests' commands included).
    static u32 Arrived(size_t path) { return TorvDevToTorvUserDev(Native(path))->Counter; }

    static SimScope LunScope(u64 lun) {
        const SimPathInfo& p = Info(MpE2ePath(0, 0, lun));
        return SimScope{SIM_SCOPE_LUN, 0, p.Array, 0, p.Lun};
    }
    static SimScope BusScope(u32 bus) {
        return SimScope{SIM_SCOPE_INITIATOR, Info(MpE2ePath(bus, 0, 0)).Initiator, 0, 0, 0};
    }
    static void SetLinks(bool up) {
        for (u32 bus = 0; bus < 2; bus++) {
            ASSERT_EQ(SimSetLink(Net(), BusScope(bus), up ? 1 : 0), 0);
        }
    }
    // A rule on one opcode of one path, or of a whole LUN.
    static u64 Fault(const SimScope& scope, int opcode, u32 kind, u32 count = 0) {
        SimFaultRule rule;
        rule.Scope = scope;
        rule.Opcode = opcode;
        rule.Kind = kind;
        rule.Count = count;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }
    static u64 Delay(const SimScope& scope, u64 delayNs) {
        SimFaultRule rule;
        rule.Scope = scope;
        rule.Kind = SIM_FAULT_DELAY;
        rule.DelayNs = delayNs;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }

    // The periodic re-send of parked requests, once they have waited long enough.
    static void ResendParked() {
        TorvClockAdvance((mp::MpNotDoneWait + 1) * kSecond);
        mp::MpResendParkedRequests();
        TorvBaseWaitIdle();
    }

    // Every load counter of the volume, its paths and their buses is back to 0.
    static void ExpectNoLoad(mp::MpVol* vol) {
        EXPECT_NE(vol->mode.priority, 0u) << "without a weight a weight left behind does not show";
        for (mp::MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            EXPECT_EQ(path->outstanding, 0u) << mp::MpPathName(path);
            EXPECT_EQ(path->holds, 0u) << mp::MpPathName(path);
            EXPECT_EQ(path->arrivals, 0u) << mp::MpPathName(path);
            if (mp::MpBus* bus = path->bus) {
                EXPECT_EQ(bus->outstanding, 0u);
                EXPECT_EQ(bus->readBlocks, 0u);
                EXPECT_EQ(bus->writeBlocks, 0u);
                EXPECT_EQ(bus->pendingWeight, 0u);
            }
        }
        for (i32 pending : vol->busPending) {
            ASSERT_EQ(pending, 0);
        }
        if (vol->volumeDevice != nullptr) {
            EXPECT_EQ(vol->volumeDevice->arrivals, 0u);
        }
    }
};
