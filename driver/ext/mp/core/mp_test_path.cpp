// The path test: one test of one path through the platform's test hook, the path and volume
// state setters with their messages, proactive death, and the export of a volume whose first
// path came alive.
//
// Every insertion string of an event is text: numbers go through the platform's int-to-string
// hook first.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

const char* MpPathName(const MpDevice* path) {
    TorvUserDevInfo* user = path->native != nullptr ? TorvDevToTorvUserDev(path->native) : nullptr;
    return user != nullptr ? user->Name : "";
}

// The volume as the path and volume messages name it.
struct MpVolText {
    char text[MP_VOL_TEXT_SIZE];
    explicit MpVolText(const MpVol* vol) { MpForkHooks.pMpVolText(vol, text); }
};

static int MpLogsErrors(const MpVol* vol) {
    return (vol->mode.logFlags & MP_VOL_LOG_ERROR) != 0;
}

// ---- State setters (volume lock held) ----------------------------------------------------------
void MpSetPathDead(MpDevice* path, u32 dead) {
    MpVol* vol = path->vol;
    if (dead != path->dead && MpLogsErrors(vol)) {
        MpSignalConfigChange();
    }
    if (dead != 0 && path->dead == 0) {
        path->deadCount++;
        if ((MpLogMask & MP_LOG_PATH_DEAD) != 0 && MpLogsErrors(vol)) {
            VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_PATH_DEAD, path->native, "Path %s to %s is dead.",
                         MpPathName(path), MpVolText(vol).text);
        }
    } else if (dead == 0 && path->dead != 0 && path->seenAlive != 0) {
        // Every revival is reported with the alive bit; without it only those that end a
        // killed bus, so that each "Killing bus" has its answer.
        int killed = 0;
        if (MpBus* bus = path->bus) {
            TorvGetLock(&bus->MpBusLock);
            killed = bus->killed != 0;
            if ((MpLogMask & MP_LOG_PATH_ALIVE) != 0 || killed) {
                bus->killed = 0;
            }
            TorvPutLock(&bus->MpBusLock);
        }
        if ((MpLogMask & MP_LOG_PATH_ALIVE) != 0 || killed) {
            VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_PATH_ALIVE, path->native, "Path %s to %s is alive.",
                         MpPathName(path), MpVolText(vol).text);
        }
    }
    path->dead = dead;
}

void MpSetPathDeferred(MpDevice* path, u32 deferred) {
    if ((MpLogMask & MP_LOG_PATH_DEFERRED) != 0 && deferred != path->deferred) {
        VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_PATH_DEFERRED, nullptr, "Path %s to %s is %sdeferred.",
                     MpPathName(path), MpVolText(path->vol).text, deferred != 0 ? "" : "not ");
    }
    path->deferred = deferred;
}

void MpSetVolReady(MpVol* vol, u32 notReady) {
    if (notReady == 0 && vol->notReady != 0) {
        MP_TRACE(MP_LOG_VOL_READY, VYRE_LOG_INFO, nullptr, "Volume %s is ready.", vol->name);
    } else if (notReady != 0 && vol->notReady == 0) {
        MP_TRACE(MP_LOG_VOL_NOT_READY, VYRE_LOG_INFO, nullptr, "Volume %s is not ready.", vol->name);
    }
    vol->notReady = notReady;
    vol->readyTime = UlkPlatformGetTime();
}

// ---- The outcome of one test (volume lock held) ------------------------------------------------
// The path answered: keeps what it said and, when it names this volume, brings the path alive.
// 1 when the volume matched.
static int MpTestAnswered(MpDevice* path, MpVol* vol, const MpTestResult* result) {
    MpVolKey key;
    path->bCurrentInfoValid = MpForkHooks.pMpIdentityVolKey(result->inquiry, &key) == 0 ? 1 : 0;
    if (path->bCurrentInfoValid != 0) {
        std::memcpy(path->inquiry, result->inquiry, sizeof path->inquiry);
        std::memcpy(path->addInquiry, result->inquiry, sizeof path->addInquiry);
#if MP_PROFILE_CORV_IDENTITY
        const u8* data = result->inquiry;
        path->inquiryWord108 = static_cast<u32>(data[108]) | static_cast<u32>(data[109]) << 8 |
                               static_cast<u32>(data[110]) << 16 | static_cast<u32>(data[111]) << 24;
        path->inquiry122 = data[122];
        path->inquiry123 = data[123];
#endif
    }
    if (path->bCurrentInfoValid != 0 && std::memcmp(&key, &vol->volId, sizeof key) == 0) {
        // Readiness is this volume's only when the path reached this volume.
        if (result->ready != 0) {
            MpSetVolReady(vol, 0);
        } else if (result->notReady != 0) {
            MpSetVolReady(vol, 1);
        }
        MpSetPathDead(path, 0);
        path->seenAlive = 1;
        MpArrayPortId arrayPortId;
        if (path->bus != nullptr && MpForkHooks.pMpArrayPortId(result->inquiry, &arrayPortId) == 0) {
            TorvGetLock(&path->bus->MpBusLock);
            path->bus->arrayPortId = arrayPortId;
            TorvPutLock(&path->bus->MpBusLock);
        }
        if (vol->allPathsDead != 0) {
            VyreLogEvent(VYRE_LOG_INFO, MP_TAG, MP_EVT_NOT_ALL_PATHS_DEAD, path->native,
                         "Not all paths to %s are dead.", MpVolText(vol).text);
            vol->allPathsDead = 0;
        }
        return 1;
    }
    if ((MpLogMask & MP_LOG_TEST_DIAG) != 0) {
        if (path->bCurrentInfoValid != 0) {
            TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath inq"), result->inquiry, sizeof result->inquiry);
            TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath volId"), &key, sizeof key);
            TorvLogDump(VYRE_LOG_WARNING, MP_NAME("TestPath pVol->volId"), &vol->volId, sizeof vol->volId);
        } else {
            VyreLogEvent(VYRE_LOG_WARNING, MP_TAG, MP_EVT_TRACE, nullptr,
                         MP_NAME("TestPath !p") MP_NAME("Device->bCurrentInfoValid."));
        }
    }
    return 0;
}

// The path did not answer (answered 0) or named another volume: it is dead. The plain message
// comes from MpSetPathDead when the log mask asks for it, the reason otherwise.
static void MpTestFailed(MpDevice* path, MpVol* vol, int answered, u32 wasDead) {
    if (!answered) {
        MP_TRACE(MP_LOG_TEST_DIAG, VYRE_LOG_WARNING, nullptr,
                 MP_NAME("TestPath *p") MP_NAME("PlatformTestPath failed."));
    }
    MpSetPathDead(path, 1);
    if (wasDead == 0 && (MpLogMask & MP_LOG_PATH_DEAD) == 0 && MpLogsErrors(vol)) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_PATH_DEAD, path->native,
                     answered ? "Path %s to %s is dead (wrong vol)." : "Path %s to %s is dead (inq failed).",
                     MpPathName(path), MpVolText(vol).text);
    }
}

// ---- Proactive death ---------------------------------------------------------------------------
static void MpRaiseKillBus(MpDevice* path, MpBus* bus) {
    char number[MP_INT_TEXT_SIZE];
    char array[MP_BUS_TEXT_SIZE];
    char port[MP_BUS_TEXT_SIZE];
    int busNumber = static_cast<int>(bus->busNumber);
    MpPlatformHooks.pMpPlatformIntToStr(&busNumber, number);
    TorvGetLock(&bus->MpBusLock);
    int hasText = MpForkHooks.pMpBusPortText(path->vol, bus, array, port) == 0;
    bus->killed = 1;
    TorvPutLock(&bus->MpBusLock);
    if (hasText) {
        VyreLogEvent(VYRE_LOG_ERROR, MP_TAG, MP_EVT_KILL_BUS, path->native, "Killing bus %s to %s port %s.", number,
                     array, port);
    }
}

// The proactive-death-off flag of the volume: its array module's in a fork that has modules.
static u32 MpProactiveDeathOff(const MpVol* vol) {
    return MpForkHooks.pMpVolProactiveDeathOff != nullptr ? MpForkHooks.pMpVolProactiveDeathOff(vol)
                                                          : MpExt.mode.proactiveDeathOff;
}

// A path that died (dead 1) or came back (dead 0) in its test changes the paths near it whose
// state differs from its new one: those on its bus die with it (proactive death) or are deferred
// for a retest when it came back; one more on its host bus and one more on its array port are
// deferred. MpLock is taken first, then each path's lock and its volume's lock.
static void MpProactiveStep(MpDevice* path, MpBus* bus, u32 dead) {
    if (dead != 0) {
        MpRaiseKillBus(path, bus);
    }
    int proactiveDeath = MpProactiveDeathOff(path->vol) == 0;
    int hostBusDeferred = 0;
    int portDeferred = 0;
    TorvGetLock(&MpExt.MpLock);
    for (MpDevice* q = MpExt.pathHead; q != nullptr; q = q->next) {
        if (q == path) {
            continue;
        }
        TorvGetLock(&q->MpDeviceLock);
        MpVol* vol = q->vol;
        if (q->native != nullptr && vol != nullptr && q->bus != nullptr) {
            TorvGetLock(&vol->MpVolLock);
            if (q->dead != dead) {
                if (q->bus == bus) {
                    if (q->dead == 0) {
                        if (proactiveDeath) {
                            MpSetPathDead(q, 1);
                            q->bCurrentInfoValid = 0;
                            q->lastTestResult = 0;
                        }
                    } else {
                        MpSetPathDeferred(q, 1);
                    }
                } else if (!hostBusDeferred && q->bus->busNumber == bus->busNumber) {
                    MpSetPathDeferred(q, 1);
                    hostBusDeferred = 1;
                } else if (!portDeferred &&
                           std::memcmp(&q->bus->arrayPortId, &bus->arrayPortId, sizeof(MpArrayPortId)) == 0) {
                    MpSetPathDeferred(q, 1);
                    portDeferred = 1;
                }
            }
            TorvPutLock(&vol->MpVolLock);
        }
        TorvPutLock(&q->MpDeviceLock);
    }
    TorvPutLock(&MpExt.MpLock);
}

// ---- The test ----------------------------------------------------------------------------------
// The first live path of a volume without a volume device has the volume id configured on the
// general-request daemon, with a hold that the request drops.
static void MpQueueExport(MpDevice* path, MpVol* vol) {
    TorvGetLock(&path->MpDeviceLock);
    TorvGetLock(&vol->MpVolLock);
    int wanted = vol->volumeDevice == nullptr && path->dead == 0 && path->closing == 0;
    if (wanted) {
        MpTakeHoldLocked(path);
    }
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);
    if (wanted && MpQueueGeneralRequest(path) != 0) {
        MpDropHold(vol, path);
    }
}

int MpTestPath(MpDevice* path, MpVol* vol, u32 flag) {
    TorvGetLock(&path->MpDeviceLock);
    if (path->vol == nullptr || path->native == nullptr || path->closing != 0) {
        TorvPutLock(&path->MpDeviceLock);
        return -1;
    }
    // The hold keeps the native device and the record until the test is over.
    TorvGetLock(&vol->MpVolLock);
    MpTakeHoldLocked(path);
    TorvPutLock(&vol->MpVolLock);
    TorvPutLock(&path->MpDeviceLock);

    MP_TRACE(MP_LOG_TEST_PATH | MP_LOG_TEST_PATH_2, VYRE_LOG_TRACE, nullptr, MP_NAME("TestPath"));
    u64 now = MpNowSeconds();
    MpBus* bus = path->bus;
    if (bus != nullptr) {
        TorvGetLock(&bus->MpBusLock);
        bus->lastTest = now;
        TorvPutLock(&bus->MpBusLock);
    }
    TorvGetLock(&vol->MpVolLock);
    u32 wasDead = path->dead;
    path->testsRunning++;
    path->lastTest = now;
    TorvPutLock(&vol->MpVolLock);

    MpTestResult result;
    std::memset(&result, 0, sizeof result);
    int answered = path->native != nullptr ? MpPlatformHooks.pMpPlatformTestPath(path, vol, &result, flag) : 0;

    TorvGetLock(&vol->MpVolLock);
    if (result.skip != 0) {
        path->testsRunning--;
        MpDrainCountDownLocked(vol, &path->holds);
        TorvPutLock(&vol->MpVolLock);
        return -1;
    }
    path->lastTestResult = answered != 0 ? 1 : 0;
    if (!answered || !MpTestAnswered(path, vol, &result)) {
        MpTestFailed(path, vol, answered, wasDead);
    }
    MpSetPathDeferred(path, 0);
    path->testsRunning--;
    u32 dead = path->dead;
    TorvPutLock(&vol->MpVolLock);

    int died = wasDead == 0 && dead != 0;
    int cameBack = wasDead != 0 && dead == 0;
    if (bus != nullptr && ((died && MpProactiveDeathOff(vol) == 0) || cameBack)) {
        MpProactiveStep(path, bus, dead);
    }
    MpQueueExport(path, vol);
    MpDropHold(vol, path);
    return 0;
}

}  // namespace MP_NS
