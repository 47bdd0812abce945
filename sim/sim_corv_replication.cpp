// The replication state of the high-end family's devices (sim_corv_replication.h) and its
// control calls (torv_sim.h).
#include "sim_corv_replication.h"

namespace {

// Keeps each device's replication bits, pending mark and write-refusal flag up to date and answers
// queries about them. The network description sets the starting values, then a successful range
// call or a control call changes them by device number. Record queries and the write check read
// the result, so a suspend shows up in both at once.
constexpr u32 kOfflinePending = 2;
constexpr u32 kOffline = 3;

// The state of the array's device of that number, NULL when the array has no such device. The
// LUNs of an array do not change once the network is built.
SimCorvReplicationState* DeviceOf(SimArray* array, u32 devnum) {
    // A LUN with the right number but no replication state doesn't end the search; a later LUN of
    // that number can still match.
    for (const auto& lun : array->Luns)
        if (lun->DevNum == devnum)
            if (SimCorvReplicationState* state = SimCorvReplicationOf(lun.get())) return state;
    return nullptr;
}

SimArray* HighEndArray(SimNetwork* net, u32 array) {
    if (array >= net->Arrays.size() || net->Arrays[array]->Family != &SimCorvanite) return nullptr;
    return net->Arrays[array].get();
}

// Offline: suspended, the links no longer active.
void SetOffline(SimCorvReplicationState* state) {
    u8 bits = state->State.load(std::memory_order_acquire);
    // A failed exchange reloads the current bits, so the new value is worked out again and a
    // concurrent change to other bits is kept.
    while (!state->State.compare_exchange_weak(bits, (u8)((bits & ~SIM_REPL_LINKS_ACTIVE) | SIM_REPL_SUSPENDED),
                                               std::memory_order_acq_rel))
        ;
    // Cleared after the state is stored, so a thread that acquires this false also sees the device
    // offline.
    state->Pending.store(false, std::memory_order_release);
}

}  // namespace

u8 SimCorvDeviceState(SimArray* array, u32 devnum) {
    SimCorvReplicationState* state = DeviceOf(array, devnum);
    // An absent device reads the same as one with no bits set.
    return state != nullptr ? state->State.load(std::memory_order_acquire) : 0;
}

int SimCorvRefusesWrite(SimLun* lun) {
    SimCorvReplicationState* state = SimCorvReplicationOf(lun);
    // Pending plays no part here: writes stay refused until the offline action clears the links
    // bit.
    return state != nullptr && state->FailWritesWhileActive.load(std::memory_order_acquire) &&
           (state->State.load(std::memory_order_acquire) & SIM_REPL_LINKS_ACTIVE) != 0;
}

void SimCorvApplyRuns(SimArray* array, u32 action, const std::vector<std::pair<u16, u16>>& runs) {
    // Other action codes change nothing, even though the call itself succeeded.
    if (action != kOfflinePending && action != kOffline) return;
    for (const auto& lun : array->Luns) {
        SimCorvReplicationState* state = SimCorvReplicationOf(lun.get());
        if (state == nullptr) continue;
        for (const auto& [first, last] : runs) {
            // Both ends count: a run of 0x10 to 0x12 covers three numbers. Numbers without a
            // device are skipped, a run with first above last matches nothing, and overlapping
            // runs just repeat the same change.
            if (lun->DevNum < first || lun->DevNum > last) continue;
            if (action == kOfflinePending)
                state->Pending.store(true, std::memory_order_release);
            else
                SetOffline(state);
        }
    }
}

void SimCorvDescribeReplication(SimArray* array, const SimArrayDesc& desc) {
    // Descriptions and LUNs are paired by position, not by device number, so both lists must keep
    // the same order.
    for (size_t i = 0; i < desc.Luns.size() && i < array->Luns.size(); i++)
        if (SimCorvReplicationState* state = SimCorvReplicationOf(array->Luns[i].get())) {
            state->State.store((u8)desc.Luns[i].Replication, std::memory_order_release);
            state->FailWritesWhileActive.store(desc.Luns[i].FailWritesWhileActive, std::memory_order_release);
        }
}

int SimCorvSetReplication(SimNetwork* net, u32 array, u32 devnum, const SimReplication& replication) {
    SimArray* a = HighEndArray(net, array);
    SimCorvReplicationState* state = a != nullptr ? DeviceOf(a, devnum) : nullptr;
    if (state == nullptr) return -1;
    // Replaces all the bits, unlike the offline action, which keeps the unrelated ones.
    state->State.store(replication.State, std::memory_order_release);
    state->Pending.store(replication.OfflinePending, std::memory_order_release);
    state->FailWritesWhileActive.store(replication.FailWritesWhileActive, std::memory_order_release);
    return 0;
}

int SimCorvGetReplication(SimNetwork* net, u32 array, u32 devnum, SimReplication* out) {
    SimArray* a = HighEndArray(net, array);
    SimCorvReplicationState* state = a != nullptr ? DeviceOf(a, devnum) : nullptr;
    // On failure the caller's record is left untouched.
    if (state == nullptr) return -1;
    out->State = state->State.load(std::memory_order_acquire);
    out->OfflinePending = state->Pending.load(std::memory_order_acquire);
    out->FailWritesWhileActive = state->FailWritesWhileActive.load(std::memory_order_acquire);
    return 0;
}
