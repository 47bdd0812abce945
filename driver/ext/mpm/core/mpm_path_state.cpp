// The path's dead and deferred states with their messages, and the holds that keep a path from
// being deleted while a test or an assignment uses it. Everything here runs under the volume
// lock.
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

static const char* MpPathName(const MpDevice* path) {
    TorvUserDevInfo* user = path->native != nullptr ? TorvDevToTorvUserDev(path->native) : nullptr;
    return user != nullptr ? user->Name : "";
}

// The array serial as the path messages name it: at most 16 characters.
struct MpSerialText {
    char text[MP_SERIAL_SIZE + 1];
    explicit MpSerialText(const MpDevice* path) {
        const u8* serial = path->array != nullptr ? path->array->serial : nullptr;
        u32 n = 0;
        for (; serial != nullptr && n < MP_SERIAL_SIZE && serial[n] != 0; n++) {
            text[n] = static_cast<char>(serial[n]);
        }
        text[n] = 0;
    }
};

void MpSetPathDead(MpDevice* path, int dead) {
    if (dead && !path->dead) {
        path->deathTime = UlkPlatformGetTime();
        if ((MpLogMask & MP_LOG_PATH_DEAD) != 0) {
            VyreLogEvent(VYRE_LOG_ERROR, MP_PROFILE_NAME, MP_EVT_PATH_DEAD, path->native, "Path %s to %s is dead.",
                         MpPathName(path), MpSerialText(path).text);
        }
    } else if (!dead && path->dead && path->seenAlive && (MpLogMask & MP_LOG_PATH_ALIVE) != 0) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_PATH_ALIVE, path->native, "Path %s to %s is alive.",
                     MpPathName(path), MpSerialText(path).text);
    }
    if (dead != path->dead && path->vol != nullptr && (path->vol->logFlags & MP_VOL_LOG_ERROR) != 0) {
        MpSignalConfigChange();
    }
    path->dead = dead;
    if (!dead) {
        path->seenAlive = 1;
    }
}

void MpSetPathDeferred(MpDevice* path, int deferred) {
    if ((MpLogMask & MP_LOG_PATH_DEFERRED) != 0 && deferred != path->deferred) {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_PATH_DEFERRED, nullptr, "Path %s to %s is %sdeferred.",
                     MpPathName(path), path->vol != nullptr ? path->vol->name : "", deferred ? "" : "not ");
    }
    path->deferred = deferred;
}

void MpHoldPathLocked(MpDevice* path) { path->holds++; }

void MpReleasePathLocked(MpDevice* path) {
    MpVol* vol = path->vol;
    if (--path->holds == 0 && vol->waiters != 0) {
        TorvWakeup(&vol->cv);
    }
}

void MpReleasePathHold(MpDevice* path) {
    MpVol* vol = path->vol;
    TorvGetLock(&vol->MpVolLock);
    MpReleasePathLocked(path);
    TorvPutLock(&vol->MpVolLock);
}

}  // namespace MP_NS
