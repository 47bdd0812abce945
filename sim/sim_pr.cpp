// Reservations per I_T nexus: persistent reservations with their registrations (PERSISTENT
// RESERVE IN and OUT), the SPC-2 RESERVE and RELEASE beside them, and the rule that decides
// which nexus may read or write while a persistent reservation is held. Registrations survive
// a LUN reset; an SPC-2 reservation does not.
#include <algorithm>

#include "sim_internal.h"

namespace {

bool ValidType(u8 type) {
    return type == SCSI_PR_WRITE_EXCLUSIVE || type == SCSI_PR_EXCLUSIVE_ACCESS ||
           type == SCSI_PR_WRITE_EXCLUSIVE_RO || type == SCSI_PR_EXCLUSIVE_ACCESS_RO ||
           type == SCSI_PR_WRITE_EXCLUSIVE_AR || type == SCSI_PR_EXCLUSIVE_ACCESS_AR;
}

bool AllRegistrants(u8 type) { return type == SCSI_PR_WRITE_EXCLUSIVE_AR || type == SCSI_PR_EXCLUSIVE_ACCESS_AR; }
bool RegistrantsOnly(u8 type) { return type == SCSI_PR_WRITE_EXCLUSIVE_RO || type == SCSI_PR_EXCLUSIVE_ACCESS_RO; }

SimRegistration* FindRegistration(SimPrState& pr, SimNexusId nexus) {
    for (SimRegistration& r : pr.Registrations)
        if (r.Nexus == nexus) return &r;
    return nullptr;
}

bool IsHolder(const SimLun* lun, SimNexusId nexus) {
    const SimPrState& pr = lun->Pr;
    if (!pr.Reserved) return false;
    if (AllRegistrants(pr.Type)) return SimPrFind(lun, nexus) != nullptr;
    return pr.Holder == nexus;
}

void Conflict(SimCmd* cmd) { SimStatusOnly(cmd, SCSI_STATUS_RESERVATION_CONFLICT); }

void InvalidList(SimCmd* cmd, u8 ascq) {
    SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_INVALID_FIELD_IN_LIST, ascq);
}

void Register(SimPrState& pr, SimNexusId nexus, u64 key) {
    SimRegistration* r = FindRegistration(pr, nexus);
    if (r != nullptr)
        r->Key = key;
    else
        pr.Registrations.push_back({nexus, key});
    pr.PreemptedKeys.erase(key);
}

void ReleaseReservation(SimLun* lun, SimNexusId by) {
    SimPrState& pr = lun->Pr;
    u8 type = pr.Type;
    pr.Reserved = false;
    pr.Type = 0;
    pr.Holder = 0;
    // Registrants of a shared reservation learn that they lost its protection.
    if (RegistrantsOnly(type) || AllRegistrants(type)) {
        for (const SimRegistration& r : pr.Registrations)
            if (r.Nexus != by)
                SimUaRaise(SimNexusOf(lun, r.Nexus), SCSI_ASC_PARAMETERS_CHANGED, SCSI_ASCQ_RESERVATIONS_RELEASED);
    }
}

void Unregister(SimLun* lun, SimNexusId nexus) {
    SimPrState& pr = lun->Pr;
    bool holder = IsHolder(lun, nexus);
    pr.Registrations.erase(std::remove_if(pr.Registrations.begin(), pr.Registrations.end(),
                                          [nexus](const SimRegistration& r) { return r.Nexus == nexus; }),
                           pr.Registrations.end());
    if (!holder) return;
    // An all-registrants reservation lasts while anyone is registered.
    if (!AllRegistrants(pr.Type) || pr.Registrations.empty()) ReleaseReservation(lun, nexus);
}

// Removes every registration with the key except the preempting nexus's own; the removed
// nexuses hear of it, and the key is remembered as taken away by another nexus.
u32 RemoveKey(SimLun* lun, u64 key, SimNexusId by, u64 byKey) {
    SimPrState& pr = lun->Pr;
    u32 removed = 0;
    for (auto it = pr.Registrations.begin(); it != pr.Registrations.end();) {
        if (it->Key != key || it->Nexus == by) {
            ++it;
            continue;
        }
        SimUaRaise(SimNexusOf(lun, it->Nexus), SCSI_ASC_PARAMETERS_CHANGED, SCSI_ASCQ_REGISTRATIONS_PREEMPTED);
        it = pr.Registrations.erase(it);
        removed++;
    }
    if (removed && key != byKey) pr.PreemptedKeys.insert(key);
    return removed;
}

// The preempting nexus takes the reservation in the type it names. When the type changes, the
// registrants that remain learn that the reservation they shared in is gone.
void TakeReservation(SimLun* lun, SimNexusId by, u8 type) {
    SimPrState& pr = lun->Pr;
    u8 previous = pr.Type;
    pr.Holder = by;
    pr.Type = type;
    if (type == previous) return;
    for (const SimRegistration& r : pr.Registrations)
        if (r.Nexus != by)
            SimUaRaise(SimNexusOf(lun, r.Nexus), SCSI_ASC_PARAMETERS_CHANGED, SCSI_ASCQ_RESERVATIONS_RELEASED);
}

// The sender must be registered with the key it names; 0 with RESERVATION CONFLICT set.
SimRegistration* RegisteredSender(SimCmd* cmd, const SimPrOutList& list) {
    SimRegistration* r = FindRegistration(cmd->Lun->Pr, cmd->Nexus);
    if (r == nullptr || r->Key != list.Key) {
        Conflict(cmd);
        return nullptr;
    }
    return r;
}

// Scope (LU only) and type of RESERVE, RELEASE and PREEMPT; 0 with the answer set.
int CheckScopeType(SimCmd* cmd, u8* type) {
    u8 scope = cmd->Cdb[2] >> 4;
    *type = cmd->Cdb[2] & 0x0F;
    if (scope != 0 || !ValidType(*type)) {
        SimInvalidFieldInCdb(cmd);
        return 0;
    }
    return 1;
}

void RegisterCommon(SimCmd* cmd, bool ignoreExisting) {
    SimPrOutList list;
    if (!SimPrOutParse(cmd, &list)) return;
    SimPrState& pr = cmd->Lun->Pr;
    SimRegistration* r = FindRegistration(pr, cmd->Nexus);
    if (!ignoreExisting && (r ? r->Key : 0) != list.Key) {
        Conflict(cmd);
        return;
    }
    if (list.ServiceActionKey == 0) {
        if (r != nullptr) Unregister(cmd->Lun, cmd->Nexus);
    } else {
        Register(pr, cmd->Nexus, list.ServiceActionKey);
    }
    pr.Generation++;
    SimGood(cmd, 0);
}

// Who besides the holder may read and write under each type.
int TypeAdmits(u8 type, int holder, int registered, int write) {
    if (holder) return 1;
    switch (type) {
    case SCSI_PR_WRITE_EXCLUSIVE: return !write;
    case SCSI_PR_EXCLUSIVE_ACCESS: return 0;
    case SCSI_PR_WRITE_EXCLUSIVE_RO:
    case SCSI_PR_WRITE_EXCLUSIVE_AR: return !write || registered;
    case SCSI_PR_EXCLUSIVE_ACCESS_RO:
    case SCSI_PR_EXCLUSIVE_ACCESS_AR: return registered;
    default: return 1;
    }
}

}  // namespace

const SimRegistration* SimPrFind(const SimLun* lun, SimNexusId nexus) {
    for (const SimRegistration& r : lun->Pr.Registrations)
        if (r.Nexus == nexus) return &r;
    return nullptr;
}

int SimPrKeyWasPreempted(const SimLun* lun, u64 key) { return lun->Pr.PreemptedKeys.count(key) != 0; }

int SimPrAdmits(const SimLun* lun, SimNexusId nexus, u32 flags) {
    if (!(flags & (SIM_CMD_PR_READ | SIM_CMD_PR_WRITE)) || !lun->Pr.Reserved) return 1;
    return TypeAdmits(lun->Pr.Type, IsHolder(lun, nexus), SimPrFind(lun, nexus) != nullptr,
                           (flags & SIM_CMD_PR_WRITE) != 0);
}

int SimPrOutParse(SimCmd* cmd, SimPrOutList* list) {
    const u8* data = SimDataOut(cmd, 24);
    if (ScsiGet32(cmd->Cdb + 5) != 24 || data == nullptr) {
        SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, SCSI_ASC_PARAMETER_LIST_LENGTH, 0);
        return 0;
    }
    // SPEC_I_PT and ALL_TG_PT: registrations are made only for the nexus they arrive on.
    if (data[20] & 0x0C) {
        InvalidList(cmd, 0);
        return 0;
    }
    list->Key = ScsiGet64(data);
    list->ServiceActionKey = ScsiGet64(data + 8);
    return 1;
}

void SimPrOutRegister(SimCmd* cmd) { RegisterCommon(cmd, false); }
void SimPrOutRegisterIgnore(SimCmd* cmd) { RegisterCommon(cmd, true); }

void SimPrOutReserve(SimCmd* cmd) {
    SimPrOutList list;
    u8 type;
    if (!SimPrOutParse(cmd, &list) || !RegisteredSender(cmd, list) || !CheckScopeType(cmd, &type)) return;
    SimPrState& pr = cmd->Lun->Pr;
    if (pr.Reserved) {
        // Reserving again what one already holds is no change; anything else conflicts.
        if (IsHolder(cmd->Lun, cmd->Nexus) && pr.Type == type)
            SimGood(cmd, 0);
        else
            Conflict(cmd);
        return;
    }
    pr.Reserved = true;
    pr.Holder = cmd->Nexus;
    pr.Type = type;
    SimGood(cmd, 0);
}

void SimPrOutRelease(SimCmd* cmd) {
    SimPrOutList list;
    if (!SimPrOutParse(cmd, &list) || !RegisteredSender(cmd, list)) return;
    SimPrState& pr = cmd->Lun->Pr;
    if (!pr.Reserved || !IsHolder(cmd->Lun, cmd->Nexus)) {
        SimGood(cmd, 0);  // nothing of the sender's to release
        return;
    }
    if ((cmd->Cdb[2] >> 4) != 0 || (cmd->Cdb[2] & 0x0F) != pr.Type) {
        InvalidList(cmd, SCSI_ASCQ_INVALID_RELEASE);
        return;
    }
    ReleaseReservation(cmd->Lun, cmd->Nexus);
    SimGood(cmd, 0);
}

void SimPrOutClear(SimCmd* cmd) {
    SimPrOutList list;
    SimRegistration* self;
    if (!SimPrOutParse(cmd, &list) || (self = RegisteredSender(cmd, list)) == nullptr) return;
    SimPrState& pr = cmd->Lun->Pr;
    u64 selfKey = self->Key;
    for (const SimRegistration& r : pr.Registrations) {
        if (r.Nexus == cmd->Nexus) continue;
        SimUaRaise(SimNexusOf(cmd->Lun, r.Nexus), SCSI_ASC_PARAMETERS_CHANGED, SCSI_ASCQ_RESERVATIONS_PREEMPTED);
        if (r.Key != selfKey) pr.PreemptedKeys.insert(r.Key);
    }
    pr.Registrations.clear();
    pr.Reserved = false;
    pr.Type = 0;
    pr.Holder = 0;
    pr.Generation++;
    SimGood(cmd, 0);
}

void SimPrOutPreempt(SimCmd* cmd) {
    SimPrOutList list;
    SimRegistration* self;
    if (!SimPrOutParse(cmd, &list) || (self = RegisteredSender(cmd, list)) == nullptr) return;
    SimLun* lun = cmd->Lun;
    SimPrState& pr = lun->Pr;
    const u64 selfKey = self->Key, victim = list.ServiceActionKey;
    u8 type = 0;
    if (!pr.Reserved) {
        if (victim == 0) {
            InvalidList(cmd, 0);
            return;
        }
        if (!RemoveKey(lun, victim, cmd->Nexus, selfKey)) {
            Conflict(cmd);
            return;
        }
    } else if (AllRegistrants(pr.Type) && victim == 0) {
        // Everyone else goes; the preempting nexus keeps the reservation, in the new type.
        if (!CheckScopeType(cmd, &type)) return;
        std::vector<u64> keys;
        for (const SimRegistration& r : pr.Registrations)
            if (r.Nexus != cmd->Nexus) keys.push_back(r.Key);
        for (u64 key : keys) RemoveKey(lun, key, cmd->Nexus, selfKey);
        TakeReservation(lun, cmd->Nexus, type);
    } else if (!AllRegistrants(pr.Type) && victim == SimPrFind(lun, pr.Holder)->Key) {
        // Preempting the holder moves the reservation to the preempting nexus.
        if (!CheckScopeType(cmd, &type)) return;
        RemoveKey(lun, victim, cmd->Nexus, selfKey);
        TakeReservation(lun, cmd->Nexus, type);
    } else if (victim == 0) {
        InvalidList(cmd, 0);
        return;
    } else if (!RemoveKey(lun, victim, cmd->Nexus, selfKey)) {
        Conflict(cmd);
        return;
    }
    pr.Generation++;
    SimGood(cmd, 0);
}

void SimPrInReadKeys(SimCmd* cmd) {
    const SimPrState& pr = cmd->Lun->Pr;
    std::vector<u8> out(8 + 8 * pr.Registrations.size(), 0);
    ScsiPut32(out.data(), pr.Generation);
    ScsiPut32(out.data() + 4, (u32)(8 * pr.Registrations.size()));
    for (size_t i = 0; i < pr.Registrations.size(); i++) ScsiPut64(out.data() + 8 + 8 * i, pr.Registrations[i].Key);
    SimReturnData(cmd, out.data(), (u32)out.size(), ScsiGet16(cmd->Cdb + 7));
}

void SimPrInReadReservation(SimCmd* cmd) {
    const SimPrState& pr = cmd->Lun->Pr;
    u8 out[24] = {};
    ScsiPut32(out, pr.Generation);
    if (pr.Reserved) {
        ScsiPut32(out + 4, 16);
        // An all-registrants reservation has no single holder: its key reads as zero.
        ScsiPut64(out + 8, AllRegistrants(pr.Type) ? 0 : SimPrFind(cmd->Lun, pr.Holder)->Key);
        out[21] = pr.Type;  // LU scope
    }
    SimReturnData(cmd, out, pr.Reserved ? 24 : 8, ScsiGet16(cmd->Cdb + 7));
}

// What this target offers: every type in the LU scope, registrations only on the nexus they
// arrive on (no SPEC_I_PT, no ALL_TG_PT), nothing kept across a power loss, and RESERVE and
// RELEASE refused while registrations exist (compatible reservation handling).
void SimPrInReportCapabilities(SimCmd* cmd) {
    u8 out[8] = {};
    ScsiPut16(out, sizeof out);
    out[2] = 0x10;  // CRH
    out[3] = 0x80;  // TMV: the type mask is valid
    out[4] = 0x80 | 0x40 | 0x20 | 0x08 | 0x02;  // WR_EX_AR, EX_AC_RO, WR_EX_RO, EX_AC, WR_EX
    out[5] = 0x01;                              // EX_AC_AR
    SimReturnData(cmd, out, sizeof out, ScsiGet16(cmd->Cdb + 7));
}

// SPC-2 RESERVE and RELEASE (6 and 10). While any nexus holds a persistent registration they
// conflict for everyone: the two kinds of reservation never hold a LUN at once.
void SimReserve(SimCmd* cmd) {
    if (cmd->Cdb[1] & 0x11) {  // third-party and extent reservations are not offered
        SimInvalidFieldInCdb(cmd);
        return;
    }
    if (!cmd->Lun->Pr.Registrations.empty()) {
        Conflict(cmd);
        return;
    }
    cmd->Lun->Spc2.Reserved = true;  // another holder was refused before the handler
    cmd->Lun->Spc2.Holder = cmd->Nexus;
    SimGood(cmd, 0);
}

void SimRelease(SimCmd* cmd) {
    if (cmd->Cdb[1] & 0x11) {
        SimInvalidFieldInCdb(cmd);
        return;
    }
    if (!cmd->Lun->Pr.Registrations.empty()) {
        Conflict(cmd);
        return;
    }
    // A release by a nexus that holds nothing succeeds and changes nothing.
    SimSpc2State& spc2 = cmd->Lun->Spc2;
    if (spc2.Reserved && spc2.Holder == cmd->Nexus) spc2.Reserved = false;
    SimGood(cmd, 0);
}
