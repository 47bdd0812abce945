// Unit attentions per I_T nexus. A power-on or reset condition (29/xx) wipes what was pending
// before it, since the reset undid those changes too, and is reported first; reservation
// changes (2A/xx) come next, then anything else, each group in the order raised. One is
// reported per command.
#include <algorithm>

#include "sim_internal.h"

namespace {

int Priority(const SimUnitAttention& ua) {
    if (ua.Asc == SCSI_ASC_POWER_ON_RESET) return 0;
    if (ua.Asc == SCSI_ASC_PARAMETERS_CHANGED) return 1;
    return 2;
}

}  // namespace

SimNexus* SimNexusOf(SimLun* lun, SimNexusId nexus) {
    auto [it, fresh] = lun->Nexuses.try_emplace(nexus);
    // First contact: the nexus has not seen this LUN since it powered on.
    if (fresh) SimUaRaise(&it->second, SCSI_ASC_POWER_ON_RESET, 0);
    return &it->second;
}

void SimUaRaise(SimNexus* nexus, u8 asc, u8 ascq) {
    auto& pending = nexus->Pending;
    if (asc == SCSI_ASC_POWER_ON_RESET) pending.clear();
    for (const SimUnitAttention& ua : pending)
        if (ua.Asc == asc && ua.Ascq == ascq) return;
    pending.push_back({asc, ascq});
}

void SimUaRaiseAll(SimLun* lun, SimNexusId except, u8 asc, u8 ascq) {
    for (auto& [id, nexus] : lun->Nexuses)
        if (id != except) SimUaRaise(&nexus, asc, ascq);
}

int SimUaTake(SimNexus* nexus, SimUnitAttention* ua) {
    auto& pending = nexus->Pending;
    if (pending.empty()) return 0;
    auto first = std::min_element(pending.begin(), pending.end(),
                                  [](const SimUnitAttention& a, const SimUnitAttention& b) {
                                      return Priority(a) < Priority(b);
                                  });
    *ua = *first;
    pending.erase(first);
    return 1;
}

void SimUaReset(SimLun* lun) {
    for (auto& entry : lun->Nexuses) SimUaRaise(&entry.second, SCSI_ASC_POWER_ON_RESET, 0);
}
