// A real request that keeps a path busy through its removal: a read sent through the volume
// device to the volume's first path, where the array holds its answer. The removal cuts the
// path's target, so the read fails there; its failure holds the path until its quick retry runs,
// and the retry waits behind other work on its daemon until the test lets it go.
#pragma once

#include <chrono>
#include <thread>

#include "mp_io_support.h"

class MpHeldRetry {
public:
    // The volume's first path carries the read; the test removes that path next.
    MpHeldRetry(SimNetwork* net, const SimScope& firstPath, mp::MpVol* vol) : vol_(vol), path_(vol->paths) {
        SimFaultRule slow;
        slow.Scope = firstPath;
        slow.Opcode = 0x28;
        slow.Kind = SIM_FAULT_DELAY;
        slow.DelayNs = 5 * kSecond;
        EXPECT_NE(SimAddFault(net, slow), 0u);
        // Arrival only sends a request of the volume device down the volume's first path; the
        // retry may then take any other.
        TorvGetLock(&vol->MpVolLock);
        const u32 policy = vol->mode.policy;
        vol->mode.policy = MP_POLICY_ARRIVAL_ONLY;
        TorvPutLock(&vol->MpVolLock);
        read_.ReadWrite(true, 16, 1).SubmitAsync(vol->volumeDevice->pathDevice);
        TorvBaseWaitIdle();
        TorvGetLock(&vol->MpVolLock);
        vol->mode.policy = policy;
        EXPECT_EQ(path_->outstanding, 1u);
        TorvPutLock(&vol->MpVolLock);
    }

    ~MpHeldRetry() {
        if (!released_) {
            retries_.Release();
            TorvBaseWaitIdle();
        }
    }

    // Once the removal has begun: true when it sleeps in its drain and the read's failure on the
    // cut target holds the path, false when the removal did not wait for it. The retry queued
    // behind the held daemon keeps the host from being idle, so the test watches the volume.
    bool WaitForTheDrain() const {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            TorvGetLock(&vol_->MpVolLock);
            bool draining = vol_->waiters != 0 && path_->outstanding == 0 && path_->holds != 0;
            TorvPutLock(&vol_->MpVolLock);
            if (draining) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    // Lets the retry run: the read ends on another path.
    void Release() {
        retries_.Release();
        released_ = true;
        TorvBaseWaitIdle();
        EXPECT_TRUE(read_.Succeeded());
    }

    mp::MpDevice* Path() const { return path_; }
    const MpIoRequest& Read() const { return read_; }

private:
    MpDaemonHold retries_{mp::MP_DAEMON_ASYNC_IO};
    mp::MpVol* vol_;
    mp::MpDevice* path_;
    MpIoRequest read_;
    bool released_ = false;
};
