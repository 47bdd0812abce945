// A volume's mode (command 5) as the active-passive core answers it: policy 6 is refused, the
// word at offset 24 of the mode is checked but kept 0, and a volume that enters or leaves Basic
// Failover has its path set worked out again.
#include <cstring>

#include "mpm_commands.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_NS_PER_S 1000000000ull
// A set path dead for less than this still counts as usable when the volume enters Basic
// Failover.
#define MP_RECENTLY_DEAD_NS (60 * MP_NS_PER_S)

static const char* MpOnOff(u32 logFlags, u32 bit) { return (logFlags & bit) != 0 ? "On" : "Off"; }

// 1 when every path of the volume is dead; volume lock held.
static int MpEveryPathDead(const MpVol* vol) {
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (!path->dead) {
            return 0;
        }
    }
    return 1;
}

// 1 when no path of the Basic Failover set is alive or dead for less than a minute.
static int MpNoUsableSetPath(const MpVol* vol) {
    u64 now = UlkPlatformGetTime();
    for (const MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        if (path->groupMember != -1 && (!path->dead || now - path->deathTime < MP_RECENTLY_DEAD_NS)) {
            return 0;
        }
    }
    return 1;
}

// Stores the mode; volume lock held. 1 when the Basic Failover set has no usable path.
static int MpStoreVolMode(MpVol* vol, const MpVolMode& mode) {
    u32 previous = vol->policy;
    if (previous == MP_POLICY_ACTIVE_PAIR) {
        MpRestorePathSps(vol);
    }
    vol->modeFlags[0] = mode.KVOZQIE != 0;
    vol->modeFlags[1] = mode.NAIAPD != 0;
    vol->modeFlags[2] = mode.APDENZQI != 0;
    vol->policy = mode.policy;
    vol->priority = mode.priority;
    vol->logFlags = mode.logFlags;
    if (mode.policy != MP_POLICY_ACTIVE_PAIR) {
        vol->basicFailoverAllDead = 0;
        return 0;
    }
    MpSetBasicFailoverPaths(vol);
    int setDead = previous != MP_POLICY_ACTIVE_PAIR && MpNoUsableSetPath(vol);
    if (MpEveryPathDead(vol) || setDead) {
        vol->basicFailoverAllDead = 1;
    }
    return setDead;
}

u32 MpIocmdSetVolMode(void* data, u32 length) {
    if (length != sizeof(MpSetVolMode)) {
        return VYRE_BAD_SIZE;
    }
    const MpSetVolMode* buffer = static_cast<const MpSetVolMode*>(data);
    if (!MpVolModeValid(buffer) || buffer->mode.policy == MP_POLICY_ARRIVAL_ONLY) {
        return VYRE_BAD_ARGUMENT;
    }
    const MpVolMode& mode = buffer->mode;
    MpRWSemaTakeWriter(&MpExt.gate);
    MpVol* vol = MpIocmdFindVol(buffer->volId.Id);
    if (vol == nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        return VYRE_NO_SUCH_VOLUME;
    }
    MpRWSemaTakeReader(vol->gate);
    TorvGetLock(&vol->MpVolLock);
    u32 previousLogFlags = vol->logFlags;
    int setDead = MpStoreVolMode(vol, mode);
    TorvPutLock(&vol->MpVolLock);
    char name[MP_VOL_NAME_SIZE];
    std::memcpy(name, vol->name, sizeof name);
    MpRWSemaReleaseReader(vol->gate);
    MpRWSemaReleaseWriter(&MpExt.gate);
    if (mode.logFlags != previousLogFlags) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_LOGGING_CHANGED, nullptr,
                     "Volume [%s] logging changed to: Error=%s Warn=%s Info=%s.", name,
                     MpOnOff(mode.logFlags, MP_VOL_LOG_ERROR), MpOnOff(mode.logFlags, MP_VOL_LOG_WARN),
                     MpOnOff(mode.logFlags, MP_VOL_LOG_INFO));
    }
    if (setDead && (mode.logFlags & MP_VOL_LOG_ERROR) != 0) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_ALL_PATHS_DEAD, nullptr,
                     "All paths selected for BasicFailover to %s are dead.", name);
    }
    return VYRE_OK;
}

}  // namespace MP_NS
