// Remote replication of a high-end array's devices: the state a device-state query reports at
// byte 11 of its record, the suspend actions of the range call, and host writes that the array
// refuses while a device's links are active. A device's state is kept with its LUN in atomics:
// the range call that arrives on one LUN changes the devices of others without their locks, and
// a write reads its own without any lock.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

#include "sim_internal.h"

#define SIM_CORV_DEVICES 0x10000u  // device numbers 0 to 0xFFFF

struct SimCorvReplicationState {
    std::atomic<u8> State{0};  // SIM_REPL_LINKS_ACTIVE, SIM_REPL_SUSPENDED
    std::atomic<bool> Pending{false};  // OfflinePending applied, Offline not yet
    std::atomic<bool> FailWritesWhileActive{false};
};

// The state the high-end family keeps with the LUN; NULL for a LUN of another personality.
SimCorvReplicationState* SimCorvReplicationOf(SimLun* lun);
// Byte 11 of the state record of the device of that number; 0 for a device the array has not.
u8 SimCorvDeviceState(SimArray* array, u32 devnum);
// 1 when a host write to the LUN is refused now.
int SimCorvRefusesWrite(SimLun* lun);
// Applies a suspend action to the runs of device numbers (first, last inclusive).
void SimCorvApplyRuns(SimArray* array, u32 action, const std::vector<std::pair<u16, u16>>& runs);
// What the description gives the array's volumes; while the network is built.
void SimCorvDescribeReplication(SimArray* array, const SimArrayDesc& desc);
