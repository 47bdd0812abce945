// Proactive action after a path test, as the core takes it, for the tests that read a report
// showing the LUN. A LUN that is no longer presented takes every live path of its volume with
// it, with proactive death on.

#include "mp_iocmd.h"
#include "mpap_fork.h"
#include "mpm_log.h"

namespace MP_NS {

static const char* MpapNativeName(const MpDevice* path) {
    TorvUserDevInfo* user = path->native != nullptr ? TorvDevToTorvUserDev(path->native) : nullptr;
    return user != nullptr ? user->Name : "";
}

void MpapKillPathsProactively(MpVol* vol) {
    if (MpExt.proactiveDeathOff != 0) {
        return;
    }
    int logged = (MpLogMask & MP_LOG_PATH_DEAD) != 0 && (vol->logFlags & MP_VOL_LOG_ERROR) != 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->dead || path->native == nullptr) {
            continue;
        }
        MpSetPathDead(path, 1);
        if (logged) {
            VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_PATH_DEAD, path->native,
                         "Path %s to %s is marked as dead proactively.", MpapNativeName(path), vol->name);
        }
    }
}

const char* MpForkArrayVendor(const MpArray* array) { return array != nullptr ? array->fork.vendor : ""; }

void MpForkAfterTest(MpDevice* path, MpVol* vol, int wasDead, const MpTestResult* result) {
    // Only a test that read a report showing the LUN takes part: the caller zeroes the result, so
    // a report that could not be read leaves lun_state 0.
    if (result->lunPathReport.lun_state == MPAP_LUN_NOT_PRESENTED) {
        return;
    }
    MpProactiveAfterTest(path, vol, wasDead);
}

}  // namespace MP_NS
