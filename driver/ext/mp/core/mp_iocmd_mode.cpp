// The mode commands: a volume's mode (5), a path's standby flag (6), the volume-dead mark (11),
// the extension's settings (12, 13), an array port's I/O limit (50, 51) and the log mask (73).
//
// Every range and reserved field is checked before anything is stored, so a refused command
// changes nothing. Values of a volume or path are written under the volume lock, settings of the
// extension under MpSema.
#include <cstring>

#include "mp_core.h"
#include "mp_iocmd_record.h"

namespace MP_NS {

// Turns any nonzero flag into 1, so a sent 4 is stored as 1 and a stored flag is either 0 or 1.
static u32 MpFlag(u32 value) {
    return value != 0 ? 1u : 0u;
}

static const char* MpOnOff(u32 logFlags, u32 bit) {
    return (logFlags & bit) != 0 ? "On" : "Off";
}

u32 MpIocmdSetVolMode(void* data, u32 length) {
    if (length != sizeof(MpSetVolMode)) {
        return VYRE_BAD_SIZE;
    }
    const MpSetVolMode* buffer = static_cast<const MpSetVolMode*>(data);
    // The key and its text are built only when the trace bit is on. This comes before the checks,
    // so a refused command is traced as well.
    if ((MpLogMask & MP_LOG_IOCMD) != 0) {
        MpVolKey key;
        MpForkHooks.pMpVolKeyFromCommandId(&buffer->volId, &key);
        char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
        MpForkHooks.pMpVolKeyText(&key, text);
        VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, nullptr, MP_NAME("IocmdSetVolMode %s."), text);
    }
    if (!MpVolModeValid(buffer)) {
        return VYRE_BAD_ARGUMENT;
    }
    const MpVolMode& mode = buffer->mode;
    // MpSema stays held from the lookup to the log event below, because vol is used that far.
    // MpVolLock nests inside it, and a change here must keep that order.
    TorvGetSema(&MpExt.MpSema);
    MpVol* vol = MpIocmdFindVol(&buffer->volId);
    if (vol == nullptr) {
        TorvPutSema(&MpExt.MpSema);
        return VYRE_NO_SUCH_VOLUME;
    }
    TorvGetLock(&vol->MpVolLock);
    MpVolMode& kept = vol->mode;
    // MpVolModeValid does not look at these three flags, so they are normalised here. The policy,
    // priority and flag24 have passed its range checks and are stored as sent.
    kept.KVOZQIE = MpFlag(mode.KVOZQIE);
    kept.NAIAPD = MpFlag(mode.NAIAPD);
    kept.APDENZQI = MpFlag(mode.APDENZQI);
    kept.policy = mode.policy;
    kept.priority = mode.priority;
    kept.flag24 = mode.flag24;
    // Saved before it is overwritten, so that the change can still be recognised once the volume
    // lock is released.
    u32 previousLogFlags = kept.logFlags;
    kept.logFlags = mode.logFlags;
#if MP_PROFILE_ACTIVE_PAIR
    // The paths are rearranged under the same hold of the lock that stored the policy, so no other
    // holder of it sees the new policy with the old arrangement. This runs even when the policy
    // did not change.
    if (mode.policy == MP_POLICY_ACTIVE_PAIR) {
        MpPlatformHooks.pMpPlatformBasicFailover(vol);
    } else {
        MpSetAllPathsActive(vol);
    }
#endif
    TorvPutLock(&vol->MpVolLock);
    // The whole words are compared, so a change in a bit other than the three named in the text
    // also logs an event. The values shown come from the request, since kept may no longer be read
    // without the volume lock.
    if (mode.logFlags != previousLogFlags) {
        char text[MP_VOL_TEXT_SIZE];
        MpForkHooks.pMpVolText(vol, text);
        VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_LOGGING_CHANGED, nullptr,
                     "Volume [%s] logging changed to: Error=%s Warn=%s Info=%s.", text,
                     MpOnOff(mode.logFlags, MP_VOL_LOG_ERROR), MpOnOff(mode.logFlags, MP_VOL_LOG_WARN),
                     MpOnOff(mode.logFlags, MP_VOL_LOG_INFO));
    }
    TorvPutSema(&MpExt.MpSema);
    return VYRE_OK;
}

u32 MpIocmdSetPathMode(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdSetPathMode."));
    u64 dev = 0;
    // Must succeed before buffer is read: it proves the length, and it gives the device that the
    // path is looked up by.
    u32 checked = MpIocmdDeviceArgument(data, length, MpPathModeForm, &dev);
    if (checked != VYRE_OK) {
        return checked;
    }
    const MpPathMode* buffer = static_cast<const MpPathMode*>(data);
    TorvGetSema(&MpExt.MpSema);
    MpDevice* path = MpIocmdFindPath(dev);
    MpVol* vol = path != nullptr ? path->vol : nullptr;
    // The standby flag is guarded by the lock of the path's volume. A path without a volume has no
    // such lock, so it is left unchanged and gets a status of its own.
    if (vol != nullptr) {
        TorvGetLock(&vol->MpVolLock);
        path->standby = MpFlag(buffer->standby);
        TorvPutLock(&vol->MpVolLock);
    }
    TorvPutSema(&MpExt.MpSema);
    // MpSema is released by now, so path and vol are only compared with null here and must not be
    // dereferenced.
    return path == nullptr ? VYRE_NO_SUCH_PATH : vol == nullptr ? VYRE_PATH_NOT_IN_VOLUME : VYRE_OK;
}

u32 MpIocmdResurrectVol(void* data, u32 length) {
    if (length != sizeof(MpResurrectVol)) {
        return VYRE_BAD_SIZE;
    }
    const MpResurrectVol* buffer = static_cast<const MpResurrectVol*>(data);
    if ((MpLogMask & MP_LOG_IOCMD) != 0) {
        MpVolKey key;
        MpForkHooks.pMpVolKeyFromCommandId(&buffer->volId, &key);
        char text[MP_PROFILE_VOL_KEY_TEXT_SIZE];
        MpForkHooks.pMpVolKeyText(&key, text);
        VyreLogEvent(VYRE_LOG_TRACE, MP_TAG, MP_EVT_TRACE, nullptr, MP_NAME("IocmdResurrectVol %s."), text);
    }
    if (buffer->reserved64 != 0 || buffer->reserved72 != 0) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvGetSema(&MpExt.MpSema);
    MpVol* vol = MpIocmdFindVol(&buffer->volId);
    // Clears only the volume's mark and touches no path. A volume that was not marked dead also
    // gives VYRE_OK, so the command can be repeated.
    if (vol != nullptr) {
        TorvGetLock(&vol->MpVolLock);
        vol->dead = 0;
        TorvPutLock(&vol->MpVolLock);
    }
    TorvPutSema(&MpExt.MpSema);
    return vol != nullptr ? VYRE_OK : VYRE_NO_SUCH_VOLUME;
}

u32 MpIocmdGetExtMode(void* data, u32 length) {
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdGetExtMode size %d."), length);
    if (length != sizeof(MpExtMode)) {
        return VYRE_BAD_SIZE;
    }
    // The same record is request and reply: its tail is checked as input before any field is
    // overwritten.
    MpExtMode* buffer = static_cast<MpExtMode*>(data);
    if (!MpExtModeTailZero(buffer)) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvGetSema(&MpExt.MpSema);
    buffer->reserveKey = MpExt.mode.reserveKey;
    MpExtModeReport(buffer, &MpExt.mode);
    // Runs after the kept settings are in the reply, so that the modules' values can replace them.
    if (MpForkHooks.pMpGetModuleExtMode != nullptr) {
        MpForkHooks.pMpGetModuleExtMode(buffer);
    }
    TorvPutSema(&MpExt.MpSema);
    // Done last, so these bytes are zero in the reply whatever the caller sent or the hook wrote.
    std::memset(buffer->reserved128, 0, sizeof buffer->reserved128);
    return VYRE_OK;
}

u32 MpIocmdSetExtMode(void* data, u32 length) {
    if (length != sizeof(MpExtMode)) {
        return VYRE_BAD_SIZE;
    }
    const MpExtMode* in = static_cast<const MpExtMode*>(data);
    MP_TRACE(MP_LOG_IOCMD, VYRE_LOG_TRACE, nullptr, MP_NAME("IocmdSetExtMode size %d reserveKey %d."), length,
             static_cast<int>(in->reserveKey));
    if (!MpExtModeValid(in)) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvGetSema(&MpExt.MpSema);
    MpExtMode& mode = MpExt.mode;
    // MpExtModeStore does not touch reserveKey, so it is stored separately, under the same hold of
    // MpSema.
    mode.reserveKey = in->reserveKey;
    MpExtModeStore(&mode, in);
    if (MpForkHooks.pMpSetModuleExtMode != nullptr) {
        // The modules keep their own flags; the extension's stay the defaults they started from.
        MpForkHooks.pMpSetModuleExtMode(in);
    } else {
        // These are the three flags that MpExtModeStore leaves out, because with a hook present
        // they belong to the modules.
        mode.proactiveDeathOff = MpFlag(in->proactiveDeathOff);
        mode.noDeadPathTests = MpFlag(in->noDeadPathTests);
        mode.tagPinningOff = MpFlag(in->tagPinningOff);
    }
    TorvPutSema(&MpExt.MpSema);
    return VYRE_OK;
}

#if MP_PROFILE_ARRAY_PORTS
// The array port of the key, or NULL. Caller holds MpSema, which guards the port list.
static MpPort* MpFindPort(const u8 key[MP_PORT_KEY_SIZE]) {
    for (MpPort* port = MpExt.ports; port != nullptr; port = port->next) {
        if (std::memcmp(port->key, key, MP_PORT_KEY_SIZE) == 0) {
            return port;
        }
    }
    return nullptr;
}
#endif

u32 MpIocmdGetPortLimit(void* data, u32 length) {
    if (length != sizeof(MpPortLimit)) {
        return VYRE_BAD_SIZE;
    }
    MpPortLimit* buffer = static_cast<MpPortLimit*>(data);
#if MP_PROFILE_ARRAY_PORTS
    // MpFindPort compares MP_PORT_KEY_SIZE bytes of the record's key, so the two sizes must agree.
    static_assert(MP_PORT_KEY_SIZE == MP_IOCMD_PORT_KEY_SIZE);
    TorvGetSema(&MpExt.MpSema);
    MpPort* port = MpFindPort(buffer->key);
    // For an unknown key the record's limit keeps the value the caller sent, and only the status
    // tells that it is not an answer.
    if (port != nullptr) {
        buffer->limit = port->limit;
    }
    TorvPutSema(&MpExt.MpSema);
    return port != nullptr ? VYRE_OK : VYRE_NO_SUCH_PATH;
#else
    // Without port objects every port reports the limit a port starts with.
    buffer->limit = MP_PORT_DEFAULT_LIMIT;
    return VYRE_OK;
#endif
}

u32 MpIocmdSetPortLimit(void* data, u32 length) {
#if MP_PROFILE_ARRAY_PORTS
    if (length != sizeof(MpPortLimit)) {
        return VYRE_BAD_SIZE;
    }
    const MpPortLimit* buffer = static_cast<const MpPortLimit*>(data);
    // The smallest limit accepted is 1, and there is no upper bound here.
    if (buffer->limit < 1) {
        return VYRE_BAD_ARGUMENT;
    }
    TorvGetSema(&MpExt.MpSema);
    MpPort* port = MpFindPort(buffer->key);
    if (port != nullptr) {
        // MpSema keeps the port on the list while MpPortLock covers the write. The port lock is
        // the inner one.
        TorvGetLock(&port->MpPortLock);
        port->limit = buffer->limit;
        TorvPutLock(&port->MpPortLock);
    }
    TorvPutSema(&MpExt.MpSema);
    return port != nullptr ? VYRE_OK : VYRE_NO_SUCH_PATH;
#else
    // Without port objects there is no limit to keep.
    (void)data;
    (void)length;
    return VYRE_OK;
#endif
}

}  // namespace MP_NS
