#include "sim_vendor_pr.h"

namespace {

// Vendor sense answers to registrations: key 5 (ILLEGAL REQUEST) with this ASC.
constexpr u8 kAscRegistration = 0x80;
constexpr u8 kAscqTransient = 0x20;  // retry after registering the key form again
constexpr u8 kAscqRefused = 0x21;    // the replayed registration is refused for good
constexpr u8 kAscqZeroKey = 0x22;

constexpr u8 kVendorRegister = 0x00;
constexpr u8 kVendorRelease = 0x02;
constexpr u8 kVendorReserve = 0x1F;
constexpr u8 kReplayBit = 0x40;

void RegistrationRefused(SimCmd* cmd, u8 ascq) { SimCheckCondition(cmd, SCSI_SENSE_ILLEGAL_REQUEST, kAscRegistration, ascq); }

bool NexusHasKey(const SimVendorPrState* s, SimNexusId nexus, u32 key) {
    auto it = s->Keys.find(nexus);
    return it != s->Keys.end() && it->second == key;
}

}  // namespace

int SimIsVendorPrForm(const SimCmd* cmd) {
    const u8* cdb = cmd->Cdb;
    if (cmd->CdbLength < 10 || cdb[0] != SCSI_PERSISTENT_RESERVE_OUT || cdb[2] != 0x04) return 0;
    // Bytes 5 and 6 hold the key; the standard form's list length would show in bytes 7-8.
    if (ScsiGet16(cdb + 7) != 0) return 0;
    return cdb[1] == kVendorRegister || cdb[1] == kVendorRelease || cdb[1] == kVendorReserve;
}

int SimIsVendorPrReplay(const SimCmd* cmd) {
    return cmd->CdbLength >= 2 && (cmd->Cdb[1] & kReplayBit) && !SimIsVendorPrForm(cmd);
}

void SimVendorPrOut(SimCmd* cmd, SimVendorPrState* s) {
    u32 key = ScsiGet32(cmd->Cdb + 3);
    switch (cmd->Cdb[1]) {
    case kVendorRegister:
        // 05/80/22: a zero key would admit nobody; the host logs it and registers nothing.
        if (key == 0) return RegistrationRefused(cmd, kAscqZeroKey);
        s->Keys[cmd->Nexus] = key;
        return SimGood(cmd, 0);
    case kVendorReserve:
        if (key == 0) return RegistrationRefused(cmd, kAscqZeroKey);
        // Only a nexus registered with the key may reserve for it, and a held LUN only
        // admits its holder's nexuses (refused before this handler).
        if (!NexusHasKey(s, cmd->Nexus, key) || (s->Reserved && s->Holder != key))
            return SimStatusOnly(cmd, SCSI_STATUS_RESERVATION_CONFLICT);
        s->Reserved = true;
        s->Holder = key;
        return SimGood(cmd, 0);
    default:  // release: the access rule admitted only the holder's nexuses
        s->Reserved = false;
        s->Holder = 0;
        return SimGood(cmd, 0);
    }
}

void SimVendorPrReplay(SimCmd* cmd, SimVendorPrState* s) {
    SimPrOutList list;
    if (!SimPrOutParse(cmd, &list)) return;
    // 05/80/21: the key was preempted or cleared by another host since the host registered
    // it; replaying it would undo that host's decision. The host drops the saved registration.
    if (list.ServiceActionKey != 0 && SimPrKeyWasPreempted(cmd->Lun, list.ServiceActionKey))
        return RegistrationRefused(cmd, kAscqRefused);
    // 05/80/20: the nexus has no key-form registration (a reset cleared it, or the key form
    // failed on a unit attention). Transient: the host registers the key form and replays again.
    if (s->Keys.count(cmd->Nexus) == 0) return RegistrationRefused(cmd, kAscqTransient);
    SimPrOutRegisterIgnore(cmd);
}

// A LUN held by a key admits only the nexuses registered with that key. The others may still
// identify it, ask for sense and readiness, and register (the vendor form and the standard one).
int SimVendorPrAdmit(SimCmd* cmd, const SimVendorPrState* s) {
    if (!s->Reserved || NexusHasKey(s, cmd->Nexus, s->Holder)) return 1;
    const u8* cdb = cmd->Cdb;
    switch (cdb[0]) {
    case SCSI_INQUIRY:
    case SCSI_REPORT_LUNS:
    case SCSI_REQUEST_SENSE:
    case SCSI_TEST_UNIT_READY: return 1;
    case SCSI_PERSISTENT_RESERVE_OUT: {
        u8 action = cdb[1] & 0x1F;
        if (SimIsVendorPrForm(cmd) ? cdb[1] == kVendorRegister
                                   : action == SCSI_PR_REGISTER || action == SCSI_PR_REGISTER_IGNORE)
            return 1;
        break;
    }
    }
    SimStatusOnly(cmd, SCSI_STATUS_RESERVATION_CONFLICT);
    return 0;
}
