// Fault rules: data attached to the network, matched per command by scope, opcode, count and
// time window, and turned into the answer the command gets instead of running.
#include <chrono>

#include "sim_internal.h"

namespace {

// The count is not looked at here, because SimFaultMatch erases a rule as soon as it is used up.
bool Matches(const SimFaultEntry& entry, u32 initiator, const SimArrayPort* port, const SimLun* lun, int opcode,
             u64 now) {
    const SimFaultRule& rule = entry.Rule;
    if (rule.Opcode != SIM_ANY_OPCODE && rule.Opcode != opcode) return false;
    // The window includes its start and excludes its end: 100 to 200 matches times 100 through
    // 199. An end of 0 leaves it open.
    if (now < rule.WindowStart || (rule.WindowEnd != 0 && now >= rule.WindowEnd)) return false;
    return SimScopeCovers(entry.Scope, initiator, port, lun);
}

// These kinds change how the command runs and let the search go on; the other kinds decide its
// answer and end the search.
bool Modifies(u32 kind) { return kind == SIM_FAULT_DELAY || kind == SIM_FAULT_REMAP; }

}  // namespace

// The caller holds the network's lock. Without a clock of its own the network uses the steady
// clock, so changes to the system time do not shift fault windows.
u64 SimClockLocked(const SimNetwork* net) {
    if (net->Clock != nullptr) return net->Clock(net->ClockContext);
    return (u64)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Takes the network's lock, which is not recursive: code already holding it must call
// SimClockLocked instead.
u64 SimClock(const SimCmd* cmd) {
    const SimNetwork* net = cmd->Lun->Array->Net;
    std::lock_guard<std::mutex> hold(net->Lock);
    return SimClockLocked(net);
}

// Rules are tried in the order they were added, with the network's lock held by the caller. Delays
// add up, the last matching remap wins, and the first deciding rule stops the walk, so later rules
// keep their counts. Delays of 5 and 7 ahead of a BUSY rule give a DelayNs of 12 and BUSY.
void SimFaultMatch(SimNetwork* net, u32 initiator, const SimArrayPort* port, const SimLun* lun, int opcode,
                   SimFaultOutcome* out) {
    auto& faults = net->Faults;
    if (faults.empty()) return;
    u64 now = SimClockLocked(net);
    for (auto it = faults.begin(); it != faults.end();) {
        if (!Matches(*it, initiator, port, lun, opcode, now)) {
            ++it;
            continue;
        }
        const SimFaultRule& rule = it->Rule;
        bool decides = !Modifies(rule.Kind);
        if (rule.Kind == SIM_FAULT_DELAY) out->DelayNs += rule.DelayNs;
        if (rule.Kind == SIM_FAULT_REMAP) out->Remap = it->RemapTo;
        if (decides) {
            out->Decides = true;
            // A copy, since the erase below may destroy the entry that rule refers to.
            out->Rule = rule;
        }
        // A Remaining of 0 means no limit and is never counted down. A rule added with Count 1
        // drops to 0 on its first match and is erased.
        if (it->Remaining != 0 && --it->Remaining == 0) {
            it = faults.erase(it);
            SimNoteQuietLocked(net);
        } else {
            ++it;
        }
        if (decides) return;
    }
}

// The SCSI status cases leave CmdStatus as the caller set it. Delay and remap have no case here,
// so they change nothing in the result.
void SimFaultAnswer(const SimFaultRule& rule, TorvTargetResult* result) {
    switch (rule.Kind) {
    case SIM_FAULT_TRANSPORT:
        result->CmdStatus = TORV_CMD_TRANSPORT_FAILED;
        break;
    case SIM_FAULT_TIMEOUT:
        result->CmdStatus = TORV_CMD_TIMEOUT;
        break;
    case SIM_FAULT_HANG:
        result->CmdStatus = TORV_CMD_TIMEOUT;  // what the base reports once it gives up
        result->Hang = 1;
        break;
    case SIM_FAULT_BUSY:
        result->ScsiStatus = SCSI_STATUS_BUSY;
        break;
    case SIM_FAULT_TASK_SET_FULL:
        result->ScsiStatus = SCSI_STATUS_TASK_SET_FULL;
        break;
    case SIM_FAULT_RESERVATION_CONFLICT:
        result->ScsiStatus = SCSI_STATUS_RESERVATION_CONFLICT;
        break;
    case SIM_FAULT_CHECK_CONDITION:
        result->ScsiStatus = SCSI_STATUS_CHECK_CONDITION;
        SimFixedSense(result->Sense, rule.SenseKey, rule.Asc, rule.Ascq);
        result->SenseLength = SCSI_FIXED_SENSE_LENGTH;
        break;
    case SIM_FAULT_CHECK_CONDITION_NO_SENSE:
        result->ScsiStatus = SCSI_STATUS_CHECK_CONDITION;
        break;
    }
}

// Answers the new rule's id, or 0 when the rule is refused; a refused rule leaves the list
// unchanged and uses up no id.
u64 SimAddFault(SimNetwork* net, const SimFaultRule& rule) {
    if (rule.Kind >= SIM_FAULT_KINDS || rule.Opcode < SIM_ANY_OPCODE || rule.Opcode > 0xFF) return 0;
    if (rule.WindowEnd != 0 && rule.WindowEnd <= rule.WindowStart) return 0;
    std::lock_guard<std::mutex> hold(net->Lock);
    SimFaultEntry entry{};
    if (SimResolveScope(net, rule.Scope, &entry.Scope) != 0) return 0;
    if (rule.Kind == SIM_FAULT_REMAP) {
        // The other LUN is on the same array; an initiator scope names no array.
        SimArray* array = entry.Scope.Array;
        // RemapLun is a position in the array's list, not a LUN id.
        if (array == nullptr || rule.RemapLun >= array->Luns.size()) return 0;
        entry.RemapTo = array->Luns[rule.RemapLun].get();
    }
    entry.Id = net->NextFaultId++;
    entry.Rule = rule;
    entry.Remaining = rule.Count;
    net->Faults.push_back(entry);
    SimNoteQuietLocked(net);
    return entry.Id;
}

int SimRemoveFault(SimNetwork* net, u64 id) {
    std::lock_guard<std::mutex> hold(net->Lock);
    for (auto it = net->Faults.begin(); it != net->Faults.end(); ++it) {
        if (it->Id != id) continue;
        net->Faults.erase(it);
        SimNoteQuietLocked(net);
        return 1;
    }
    return 0;
}

// -1 means the rule is gone, whether removed or used up; 0 means it is present without a limit.
i64 SimFaultRemaining(SimNetwork* net, u64 id) {
    std::lock_guard<std::mutex> hold(net->Lock);
    for (const SimFaultEntry& entry : net->Faults) {
        if (entry.Id == id) return static_cast<i64>(entry.Remaining);
    }
    return -1;
}

// NextFaultId is not reset, so an id from before the clear does not come to name a later rule.
void SimClearFaults(SimNetwork* net) {
    std::lock_guard<std::mutex> hold(net->Lock);
    net->Faults.clear();
    SimNoteQuietLocked(net);
}
