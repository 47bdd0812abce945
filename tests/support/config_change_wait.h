// A wait of a multipath extension's command 41 over the control channel, on its own thread, for
// the tests of what ends it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "mp_iocmd.h"
#include "vyre_types.h"

// A wait of command 41 over the channel. The wait it sends may start after the change meant to
// end it, and a change is not remembered for a later wait: the test repeats the change until the
// wait ends.
class ConfigChangeWait {
public:
    explicit ConfigChangeWait(u32 (*send)(u32, void*, u32)) : send_(send) {
        thread_ = std::thread([this] {
            status_ = send_(MP_IOCMD_WAIT_CONFIG_CHANGE, nullptr, 0);
            done_ = true;
        });
    }
    ~ConfigChangeWait() {
        while (!done_) {
            send_(MP_IOCMD_SIGNAL_CONFIG_CHANGE, nullptr, 0);
            std::this_thread::yield();
        }
        thread_.join();
    }
    // Runs the change until the wait has ended (at most a bounded number of times).
    bool EndedBy(const std::function<void()>& change) {
        for (u32 round = 0; round < 200 && !done_; round++) {
            change();
            std::this_thread::yield();
        }
        return done_ && status_ == VYRE_OK;
    }

private:
    u32 (*send_)(u32, void*, u32);
    std::atomic<bool> done_{false};
    std::atomic<u32> status_{~0u};
    std::thread thread_;
};
