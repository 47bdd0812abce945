// The host's persistent-reservation registrations over several paths, as both active-active
// cores keep them: a registration goes to every path that takes registrations, the last one
// that an array took is saved in the volume, and paths tested later get the saved one again.
// It works on native devices and small view records; the core walks its own paths through
// callbacks.
#pragma once

#include "mp_classify.h"
#include "torv.h"

namespace MP_NS {

#define MP_PR_CDB_SIZE 10

// Byte 1 of a saved registration once the array refused the saved service action.
#define MP_PR_ACTION_REGISTER_IGNORE 0x06

// A volume's saved registration: the fields of the core's volume and the lock that guards them.
struct MpRegistrationView {
    TorvLock* lock;
    u8* cdb;     // MP_PR_CDB_SIZE bytes
    u8* list;    // MP_PR_OUT_LIST_SIZE bytes
    u32* saved;  // 1: cdb and list are valid
};

// The paths of a volume as the fan-out walks them: the core's own records behind callbacks.
struct MpRegistrationPaths {
    void* context;
    // Takes a hold on the first path after `after` (NULL: from the start) that takes
    // registrations, and gives its native device; NULL when none is left.
    void* (*next)(void* context, void* after, TorvDev** native);
    // Whether the held path still takes registrations.
    int (*takes)(void* context, void* path);
    // The end of the path's turn: registered 1 when the array took the registration; drops the hold.
    void (*done)(void* context, void* path, int registered);
};

// One host registration to fan out, carried out as internal commands whose ends become the host
// request's outcome.
struct MpRegistrationFanOut {
    Tirp* host;
    void (*transfer)(Tirp* host, Tirp* internal);
    const u8* cdb;    // MP_PR_CDB_SIZE bytes
    const u8* list;   // MP_PR_OUT_LIST_SIZE bytes
    u32 save;         // save the registration in the volume when a path takes it
    u8 savedAction;   // byte 1 of the saved copy
    // Keeps the host request's outcome after each success.
    void (*succeeded)(void* request);
    void* request;
};

// Sends the registration on each path in turn, once more on a path that did not complete it or
// had a unit attention to report first while it still takes registrations. Under the volume's
// semaphore, which the caller holds.
void MpFanOutRegistration(const MpRegistrationFanOut* fanOut, const MpRegistrationPaths* paths,
                          const MpRegistrationView* volume);

// Saves a registration (the CDB with byte 1 replaced, and its list).
void MpSaveRegistration(const MpRegistrationView* volume, const u8* cdb, u8 action, const u8* list);

// The replay of a volume's saved registration on one native device.
struct MpRegistrationReplay {
    TorvDev* native;
    const MpRegistrationView* volume;
    // Sent first on each pass, before the saved registration (NULL: nothing); context is its own.
    void (*prelude)(void* context, TorvDev* native, TorvSCSIStatus* status);
    void* context;
    // 1: the array's refusal decides a second pass and what becomes of the saved registration.
    u32 judge;
};
// Sends the saved registration (after the prelude) and acts on the array's refusal: a unit
// attention or 5/0x80/0x20 replays once more, 5/0x80/0x21 drops the saved registration, another
// illegal request switches it to REGISTER AND IGNORE EXISTING KEY and replays once more. The end
// of the last command goes to status.
void MpReplayRegistration(const MpRegistrationReplay* replay, TorvSCSIStatus* status);

// A SCSI-2 RESERVE (release 0) or RELEASE (release 1) to emulate: an SRB's RESERVE(6) or
// RELEASE(6) whatever its other bytes say, or a kept CDB in its plain form (bytes 1-5 zero; a
// third-party or extent reservation goes down unchanged), the 6-byte one and with tenByte also the
// 10-byte one.
int MpIsScsi2Reservation(const MpRequestClass* r, u32 release, u32 tenByte);

// A host PERSISTENT RESERVE OUT REGISTER or REGISTER AND IGNORE EXISTING KEY with its 24-byte
// list, of which classification kept a copy (only an SRB's list is kept: a pass-through
// registration goes down unchanged).
int MpIsHostRegistration(const MpRequestClass* r);
// Whether such a registration names a key (its service-action key is not zero) rather than
// taking this host's away.
int MpRegistrationNamesKey(const MpRequestClass* r);

// Service actions of the array's vendor form of PERSISTENT RESERVE OUT.
enum : u8 {
    MP_VENDOR_PR_REGISTER = 0x00,
    MP_VENDOR_PR_RELEASE = 0x02,
    MP_VENDOR_PR_RESERVE = 0x1F,
};
// 0x5F, the action, 0x04, the key most significant byte first, zeros; no parameter list.
void MpVendorPrOutCdb(u8 action, u32 key, u8 cdb[MP_PR_CDB_SIZE]);
// A host's own command in the vendor form with a key (register or reserve). Byte 0 is the
// caller's to have checked.
int MpIsVendorKeyForm(const u8* cdb);
// The key of a vendor-form CDB.
u32 MpVendorPrOutKey(const u8* cdb);

// A command that completed with GOOD status.
int MpPrCommandGood(const TorvSCSIStatus* status);
// A command worth sending again: it never completed, or the device had a unit attention to
// report first.
int MpPrWorthAnotherSend(const TorvSCSIStatus* status);

}  // namespace MP_NS
