// A request's outcome as the multipath cores keep it while the request goes to several paths:
// saved after each success and put back into the host request when it is finished.
#pragma once

#include "mp_fork_profile.h"
#include "torv.h"

namespace MP_NS {

// In the request's own SavedResult area unless the core points elsewhere.
#define MP_SAVED_SENSE_SIZE 18
struct MpSavedResult {
    u64 status;                 // 0: IoStatus.Status
    u64 information;            // 8: IoStatus.Information
    u8 zero16[8];               // 16
    u8 srbStatus;               // 24
    u8 scsiStatus;              // 25
    u8 zero26[2];               // 26
    u32 senseLength;            // 28: the SRB's sense length, when sense was valid
    void* senseBuffer;          // 32: the SRB's sense buffer, when sense was valid
    u8 sense[MP_SAVED_SENSE_SIZE];  // 40
    u8 zero58[6];               // 58
};
static_assert(sizeof(MpSavedResult) == TIRP_SAVED_RESULT_SIZE);
static_assert(offsetof(MpSavedResult, information) == 8);
static_assert(offsetof(MpSavedResult, srbStatus) == 24);
static_assert(offsetof(MpSavedResult, scsiStatus) == 25);
static_assert(offsetof(MpSavedResult, senseLength) == 28);
static_assert(offsetof(MpSavedResult, senseBuffer) == 32);
static_assert(offsetof(MpSavedResult, sense) == 40);
static_assert(offsetof(Tirp, SavedResult) % alignof(MpSavedResult) == 0);

// Saves the host request's outcome into *saved, pointing it at the request's own area first
// when it is NULL.
void MpSaveHostResult(Tirp* request, MpSavedResult** saved);
// Puts a saved outcome back into the host request; a warning when none was ever saved.
void MpRestoreHostResult(Tirp* request, const MpSavedResult* saved);

}  // namespace MP_NS
