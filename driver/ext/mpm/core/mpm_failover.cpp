// Basic Failover (policy 7): a volume keeps one path to SP A and one to SP B, both on the host
// bus of its first path; every other path gets the SP value -1, which no owner matches, and so
// carries no I/O.
#include "mp_iocmd.h"
#include "mpm_claim.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

// The SP a path reaches, as its owner page last said.
static i32 MpPathSp(const MpDevice* path) { return path->inquiry[MP_COPY_SP]; }

void MpSetBasicFailoverPaths(MpVol* vol) {
    if (vol->paths == nullptr) {
        return;
    }
    const MpBus* firstBus = vol->paths->bus;
    int inSet[2] = {0, 0};
    int allDead = 1;
    int leftOut = 0;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->groupMember == -1) {
            path->groupMember = MpPathSp(path);
        }
        i32 sp = path->groupMember;
        int joins = path->bus != nullptr && firstBus != nullptr && path->bus->busNumber == firstBus->busNumber &&
                    (sp == 0 || sp == 1) && !inSet[sp];
        if (joins) {
            inSet[sp] = 1;
            allDead &= path->dead != 0;
        } else {
            path->groupMember = -1;
            leftOut = 1;
        }
    }
    if (leftOut && !MpExt.basicFailoverWarned) {
        MpExt.basicFailoverWarned = 1;
        VyreLogEvent(VYRE_LOG_WARNING, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr,
                     "Illegal configuration for Basic Failover mode");
    }
    vol->basicFailoverAllDead = allDead;
}

void MpRestorePathSps(MpVol* vol) {
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        path->groupMember = MpPathSp(path);
    }
}

}  // namespace MP_NS
