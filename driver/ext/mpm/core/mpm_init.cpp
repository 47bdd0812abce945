// Start and stop of the extension: the periodic work item, the six daemons, the
// configuration-change condition, the global lock and gate and the armed-timer list; stop
// deletes every path and volume and leaves nothing behind.
#include "mp_config_change.h"
#include "mpm_core.h"
#include "mpm_io.h"
#include "mpm_log.h"

namespace MP_NS {

#define MP_TAG_GENERAL_REQUEST MP_PROFILE_MEM_TAG('G', 'r')

static const char* const MpDaemonNames[MP_DAEMON_COUNT] = {
    MP_NAME("AsyncIoDaemon"), MP_NAME("ResumeIoDaemon"), MP_NAME("PeriodicCallbackDaemon"),
    MP_NAME("GrDaemon"),      MP_NAME("DispatchDaemon"), MP_NAME("TestDaemon"),
};

// Producers go before the daemons they queue work to, so that a draining daemon never queues
// onto one already gone: the periodic callout and the quick retries feed the test daemon, which
// feeds the general-request daemon; each of them, and a gate let go, feeds the dispatch daemon.
static const u32 MpDaemonDrainOrder[MP_DAEMON_COUNT] = {
    MP_DAEMON_PERIODIC, MP_DAEMON_ASYNC_IO,  MP_DAEMON_TEST,
    MP_DAEMON_GENERAL_REQUEST, MP_DAEMON_RESUME_IO, MP_DAEMON_DISPATCH,
};

// Of the first count daemons (those created), each in drain order; beforeLast (when given) runs
// once every daemon but the dispatch daemon has gone.
static void MpDestroyDaemons(u32 count, void (*beforeLast)(void)) {
    for (u32 daemon : MpDaemonDrainOrder) {
        if (daemon == MP_DAEMON_DISPATCH && beforeLast != nullptr) {
            beforeLast();
        }
        if (daemon < count) {
            TorvDestroyDaemon(&MpExt.daemons[daemon]);
        }
    }
}

int MpInit(void) {
    MpGeneralRequest* periodic = static_cast<MpGeneralRequest*>(
        TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_TAG_GENERAL_REQUEST));
    if (periodic == nullptr) {
        return 1;
    }
    periodic->code = MP_GR_PERIODIC;
    u32 created = 0;
    while (created < MP_DAEMON_COUNT && TorvCreateDaemon(&MpExt.daemons[created], MpDaemonNames[created]) == 0) {
        created++;
    }
    if (created < MP_DAEMON_COUNT) {
        MpDestroyDaemons(created, nullptr);
        TorvPlatformFree(periodic);
        return 1;
    }
    MpExt.periodicRequest = periodic;
    MpConfigChangeStart(MpExt, MP_NAME("ConfigChangeLock"), MP_NAME("ConfigChangeCv"), MP_RANK_CONFIG_CHANGE);
    TorvInitializeQueue(&MpExt.notDone);
    TorvInitializeQueue(&MpExt.goingWaiters);
    MpObjectsStart();
    MpExt.started = 1;
    MpPeriodicTimeout(nullptr);  // the first periodic callout, which arms the timer
    return 0;
}

// Fails the parked requests and every volume's suspended ones.
static void MpFailWaiting(void) {
    MpFailParkedRequests();
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        MpFailSuspendedRequests(vol);
    }
}

void MpFini(void) {
    if (!MpExt.started) {
        return;
    }
    // From here no timer is armed and no delay sleeps: requests that wait are failed.
    MpCancelTimers();
    MpEndConfigChangeWaits();
    MpFailWaiting();
    MpRWSemaTakeWriter(&MpExt.gate);
    // The base takes every claim back before stop; what is left here had no device to give back.
    while (MpExt.exported != nullptr) {
        if (MpReleaseVolumeDevice(MpExt.exported) != nullptr) {
            TorvWinLogMessage(VYRE_LOG_WARNING, "%s: a volume device still carries requests and stays.",
                              MP_NAME("Fini"));
            break;
        }
    }
    while (MpExt.paths != nullptr) {
        MpDeletePath(MpExt.paths);
    }
    MpRWSemaReleaseWriter(&MpExt.gate);
    // Running callouts finish first; what they parked or suspended meanwhile is failed while
    // the dispatch daemon, to which a gate let go hands the requests queued on it, is there.
    MpDestroyDaemons(MP_DAEMON_COUNT, MpFailWaiting);
    TorvPlatformFree(MpExt.periodicRequest);
    MpExt.periodicRequest = nullptr;
    for (MpVol** link = &MpExt.volumes; *link != nullptr;) {
        MpVol* vol = *link;
        if (vol->refs != 0) {  // held by a volume device that could not go
            link = &vol->next;
            continue;
        }
        MP_TRACE(MP_LOG_VOL_CREATE, VYRE_LOG_INFO, nullptr, "Destroy volume %s.", vol->name);
        MpVolFree(vol);
    }
    // Idle volumes freed already but for a queue-full wait whose timer the stop cancelled.
    while (MpVol* vol = MpExt.retired) {
        MpExt.retired = vol->next;
        MpVolFree(vol);
    }
    MpObjectsStop();
    MpConfigChangeFree(MpExt);
#if MP_PROFILE_ARRAY_MODULES
    MpForkFini();
#endif
    MpExt.started = 0;
}

}  // namespace MP_NS
