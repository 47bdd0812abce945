// Start and stop of the extension: the daemons, the platform start-up hook, the global lock,
// semaphore and condition variables, the periodic timer, and what stop leaves behind (nothing).
#include "mp_core.h"
#include "torv_iocmd.h"

namespace MP_NS {

static const char* const MpDaemonNames[MP_DAEMON_COUNT] = {
    MP_NAME("AsyncIoDaemon"),  MP_NAME("TestDaemon"),     MP_NAME("TirpNotDoneDaemon"),
    MP_NAME("PeriodicDaemon"), MP_NAME("DeferredDaemon"), MP_NAME("GeneralRequestDaemon"),
};

// Producers go before the daemons they queue work to, so that a draining daemon never queues
// onto one already gone: the periodic callout feeds the test and general-request daemons, quick
// retries feed the test daemon, the test daemon feeds the general-request daemon.
static const u32 MpDaemonDrainOrder[MP_DAEMON_COUNT] = {
    MP_DAEMON_PERIODIC, MP_DAEMON_ASYNC_IO, MP_DAEMON_TEST,
    MP_DAEMON_TIRP_NOT_DONE, MP_DAEMON_DEFERRED, MP_DAEMON_GENERAL_REQUEST,
};

// Of the first count daemons (those created), each in drain order.
static void MpDestroyDaemons(u32 count) {
    for (u32 daemon : MpDaemonDrainOrder) {
        if (daemon < count) {
            TorvDestroyDaemon(&MpExt.daemons[daemon]);
        }
    }
}

int MpInit(void) {
    TorvInitializeCondVar(&MpExt.configChangeCv, MP_NAME("ConfigChangeCv"));
    TorvInitializeLock(&MpExt.configChangeLock, MP_NAME("ConfigChangeLock"), MP_RANK_CONFIG_CHANGE);
    MpExt.configChanges = 0;
    MpExt.configChangeStopping = 0;
    u32 created = 0;
    while (created < MP_DAEMON_COUNT && TorvCreateDaemon(&MpExt.daemons[created], MpDaemonNames[created]) == 0) {
        created++;
    }
    if (created == MP_DAEMON_COUNT && MpPlatformHooks.pMpPlatformInit() == 0) {
        TorvInitializeLock(&MpExt.MpLock, MP_NAME("Lock"), MP_RANK_GLOBAL);
        TorvInitializeSema(&MpExt.MpSema, MP_NAME("Sema"), 1);
        TorvInitializeCondVar(&MpExt.periodicCv, MP_NAME("PeriodicCv"));
        MpExt.periodicStopping = 0;
        MpExt.initialized = 1;
        // No path is known yet: the first callout only arms the periodic timer.
        MpPeriodicCallout(nullptr);
        if (MpExt.periodicTimer != 0) {
            return 0;
        }
        MpExt.initialized = 0;
        TorvFreeCondVar(&MpExt.periodicCv);
        TorvFreeSema(&MpExt.MpSema);
        TorvFreeLock(&MpExt.MpLock);
    }
    // A failed start leaves nothing behind.
    MpDestroyDaemons(created);
    TorvFreeLock(&MpExt.configChangeLock);
    TorvFreeCondVar(&MpExt.configChangeCv);
    return 1;
}

static void MpForkFini(void) {
    if (MpForkHooks.pMpFini != nullptr) {
        MpForkHooks.pMpFini();
    }
}

void MpFini(void) {
    if (MpExt.initialized == 0) {
        MpForkFini();
        return;
    }
    // Commands end first: what sleeps in command 41 wakes and answers, and the base starts no
    // command of a stopping extension, so once the running ones are over none uses what goes below.
    MpEndConfigChangeWaits();
    VyreIocmdQuiesce(&TorvExtension);

    // No periodic callout may run or be armed once the daemons go. The callout arms its next
    // timer and wakes periodicCv under MpLock, so the id read here is the latest: cancelled, no
    // callout is left; not cancelled, the timer has fired and its callout (queued or running)
    // sees the stop, arms nothing and wakes this sleep.
    TorvGetLock(&MpExt.MpLock);
    MpExt.periodicStopping = 1;
    while (MpExt.periodicTimer != 0 && TorvTimeoutCancel(MpExt.periodicTimer) != 0) {
        TorvSleep(&MpExt.periodicCv, &MpExt.MpLock);
    }
    MpExt.periodicTimer = 0;
    TorvPutLock(&MpExt.MpLock);

    // Queued work holds paths and takes the global lock and semaphore: it runs to its end
    // before either goes.
    MpDestroyDaemons(MP_DAEMON_COUNT);
    // Nothing re-sends parked requests any more.
    MpFailParkedRequests();

    TorvGetSema(&MpExt.MpSema);
    for (MpDevice* record = MpExt.volDevHead; record != nullptr;) {
        MpDevice* next = record->next;
        if (MpReleaseVolumeDevice(record) != nullptr) {
            TorvWinLogMessage(VYRE_LOG_WARNING, "%s: a volume device still carries requests and stays.",
                              MP_NAME("Fini"));
        }
        record = next;
    }
    while (MpExt.pathHead != nullptr) {
        MpDeletePath(MpExt.pathHead);
    }
    TorvPutSema(&MpExt.MpSema);

    TorvFreeCondVar(&MpExt.periodicCv);
    TorvFreeSema(&MpExt.MpSema);
    TorvFreeLock(&MpExt.MpLock);
    TorvFreeLock(&MpExt.configChangeLock);
    TorvFreeCondVar(&MpExt.configChangeCv);
    // Volumes kept for their return: nothing returns any more. One still referenced belongs to
    // a volume device that could not go.
    for (MpVol** link = &MpExt.volumes; *link != nullptr;) {
        MpVol* vol = *link;
        if (vol->refs == 0) {
            *link = vol->next;
            TorvPlatformFree(vol);
        } else {
            link = &vol->next;
        }
    }
    MpExt.initialized = 0;
    MpForkFini();
}

}  // namespace MP_NS
