// A volume's mode (command 5) as the active-passive core answers it: policy 6 is refused, the
// word at offset 24 of the mode is checked but kept 0, and a volume that enters or leaves Basic
// Failover has its path set worked out again. The extension's settings (commands 12 and 13):
// the reservation key (the host id word in a fork with array modules), the proactive-death flag
// and the default policy live in their own fields, the rest in the kept mode record; offset 116
// is not this extension's and is neither read nor written.
#include <cstring>

#include "mpm_commands.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_NS_PER_S 1000000000ull
// A set path dead for less than this still counts as usable when the volume enters Basic
// Failover.
#define MP_RECENTLY_DEAD_NS (60 * MP_NS_PER_S)

// The midrange family's Basic Failover set (policy 7) and its refusal of policy 6 (arrival path
// only); a fork with array modules takes policy 6 and keeps policy 7 as a number alone.
#if MP_PROFILE_ARRAY_MODULES
#define MP_BASIC_FAILOVER 0
#define MP_ARRIVAL_ONLY_POLICY 1
#else
#define MP_BASIC_FAILOVER 1
#define MP_ARRIVAL_ONLY_POLICY 0
#endif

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
    if (MP_BASIC_FAILOVER && previous == MP_POLICY_ACTIVE_PAIR) {
        MpRestorePathSps(vol);
    }
    vol->modeFlags[0] = mode.KVOZQIE != 0;
    vol->modeFlags[1] = mode.NAIAPD != 0;
    vol->modeFlags[2] = mode.APDENZQI != 0;
    vol->policy = mode.policy;
    vol->priority = mode.priority;
    vol->logFlags = mode.logFlags;
    if (!MP_BASIC_FAILOVER || mode.policy != MP_POLICY_ACTIVE_PAIR) {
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

// A fork with array modules traces each mode command with the name of the volume it names.
static void MpVolModeTrace(const MpSetVolMode* buffer, const char* outcome) {
#if MP_PROFILE_ARRAY_MODULES
    if ((MpLogMask & MP_LOG_IOCMD) == 0) {
        return;
    }
    char name[MP_VOL_NAME_SIZE];
    MpVolIdText(MpCommandVolKey(&buffer->volId), name);
    const MpVolMode& mode = buffer->mode;
    if (outcome != nullptr) {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdSetVolMode Vol %s - %s"), name, outcome);
    } else {
        MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr,
                 MP_NAME("IocmdSetVolMode Vol %s Policy=%d priority=%d KVOZQIE=%d NAIAPD=%d APDENZQI=%d"), name,
                 static_cast<int>(mode.policy), static_cast<int>(mode.priority), static_cast<int>(mode.KVOZQIE),
                 static_cast<int>(mode.NAIAPD), static_cast<int>(mode.APDENZQI));
    }
#else
    (void)buffer;
    (void)outcome;
#endif
}

u32 MpIocmdSetVolMode(void* data, u32 length) {
    if (length != sizeof(MpSetVolMode)) {
        return VYRE_BAD_SIZE;
    }
    const MpSetVolMode* buffer = static_cast<const MpSetVolMode*>(data);
    if (!MpVolModeValid(buffer) || (!MP_ARRIVAL_ONLY_POLICY && buffer->mode.policy == MP_POLICY_ARRIVAL_ONLY)) {
        MpVolModeTrace(buffer, "Invalid Parameter");
        return VYRE_BAD_ARGUMENT;
    }
    const MpVolMode& mode = buffer->mode;
    MpRWSemaTakeWriter(&MpExt.gate);
    MpVol* vol = MpIocmdFindVolOf(&buffer->volId);
    if (vol == nullptr) {
        MpRWSemaReleaseWriter(&MpExt.gate);
        MpVolModeTrace(buffer, "No such Vol.");
        return VYRE_NO_SUCH_VOLUME;
    }
    MpVolModeTrace(buffer, nullptr);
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

// ---- 12 and 13: the extension's settings -------------------------------------------------------
#define MP_DEFAULT_PERIODIC_INTERVAL_S 10u
#define MP_DEFAULT_LIVE_RETEST_S 3600u
#if MP_PROFILE_ARRAY_MODULES
// The modules keep the start-up dead-path interval.
#define MP_DEFAULT_DEAD_RETEST_S 3600u
#else
#define MP_DEFAULT_DEAD_RETEST_S 600u
#endif
#define MP_DEFAULT_STICKY_COEFFICIENT (-1)

void MpExtModeDefaults(void) {
    MpExtMode& mode = MpExt.mode;
    std::memset(&mode, 0, sizeof mode);
    mode.periodicInterval = MP_DEFAULT_PERIODIC_INTERVAL_S;
    mode.deadRetestInterval = MP_DEFAULT_DEAD_RETEST_S;
    mode.liveRetestInterval = MP_DEFAULT_LIVE_RETEST_S;
    mode.stickyCoefficient = MP_DEFAULT_STICKY_COEFFICIENT;
}

static u32 MpFlag(u32 value) { return value != 0 ? 1u : 0u; }

u32 MpIocmdGetExtMode(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdGetExtMode size %d."), length);
    if (length != sizeof(MpExtMode)) {
        return VYRE_BAD_SIZE;
    }
    MpExtMode* buffer = static_cast<MpExtMode*>(data);
    if (!MpExtModeTailZero(buffer)) {
        return VYRE_BAD_ARGUMENT;
    }
    u32 tagPinningOff = buffer->tagPinningOff;
    MpRWSemaTakeReader(&MpExt.gate);
    MpExtModeReport(buffer, &MpExt.mode);
    buffer->reserveKey = MpExt.reserveKey;
    buffer->proactiveDeathOff = MpExt.proactiveDeathOff;
#if MP_PROFILE_ARRAY_MODULES
    MpForkGetExtMode(buffer);
#endif
    MpRWSemaReleaseReader(&MpExt.gate);
    buffer->tagPinningOff = tagPinningOff;
    buffer->reserved128[0] = 0;
    return VYRE_OK;
}

u32 MpIocmdSetExtMode(void* data, u32 length) {
    if (length != sizeof(MpExtMode)) {
        return VYRE_BAD_SIZE;
    }
    const MpExtMode* in = static_cast<const MpExtMode*>(data);
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_INFO, nullptr, MP_NAME("IocmdSetExtMode size %d reserveKey %d."), length,
             static_cast<int>(in->reserveKey));
    if (!MpExtModeValid(in)) {
        return VYRE_BAD_ARGUMENT;
    }
    MpRWSemaTakeWriter(&MpExt.gate);
    MpExtMode& mode = MpExt.mode;
    MpExt.reserveKey = in->reserveKey;
    MpExt.proactiveDeathOff = MpFlag(in->proactiveDeathOff);
    MpExtModeStore(&mode, in);
    MpExt.defaultPolicy = static_cast<u32>(in->defaultPolicy);
#if MP_PROFILE_ARRAY_MODULES
    // The modules keep the no-dead-path-tests flag.
    MpForkSetExtMode(in);
#else
    mode.noDeadPathTests = MpFlag(in->noDeadPathTests);
#endif
    MpRWSemaReleaseWriter(&MpExt.gate);
    return VYRE_OK;
}

}  // namespace MP_NS
