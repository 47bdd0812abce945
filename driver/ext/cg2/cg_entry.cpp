// The driver's entry, its registration record, its log client, and its start and stop.
#include "cg.h"
#include "cg_events.h"
#include "torv_base_win.h"
#include "torv_event.h"
#include "torv_ext_entry.h"
#include "torv_ext_shared.h"
#include "torv_extensions.h"
#include "vyre_cg.h"

// Brings the extension up and down around the shared state in CgExt. CgDriverEntry loads the log
// mask, prepares the base library, message table and log client, and registers CgExtension, the
// table through which the base reaches the other entry points. CgInit creates the semaphores, lock
// and daemon and turns interception on; CgFini tears them down. The Started and Registered flags
// make repeated calls harmless to what is already set up, and CgFini clears both so that a later
// entry registers again.
CgState CgExt;
u32 CgLogMask = 0;

::TorvExtension CgExtension = {
    .Zero = 0,
    .Name = CG_NAME,
    .LowerName = CG_LOWER_NAME,
    .Kind = TORV_EXT_CG,
    .Init = CgInit,
    .Recognize = CgRecognize,
    .Unrecognize = CgUnrecognize,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = CgIocmd,
    .Dispatch = CgDispatch,
    .Fini = CgFini,
    .TirpPrivateSize = CG_TIRP_PRIVATE_SIZE,
    .Reserved = 0,
    .LogLevelLimit = TORV_EXT_LOG_LEVEL_LIMIT,
    .LogEventMask = TORV_EXT_LOG_EVENT_MASK,
};
// The base reserves the private area that CgTirpOf views as a CgTirp, so the record and the
// profile table must name one size; a mismatch stops the build.
static_assert(CG_TIRP_PRIVATE_SIZE == TorvExtensionProfiles[TORV_EXT_PROFILE_CG].TirpPrivateSize);

namespace {

int CgLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&CgExtension, level, eventBits); }

// Returns 0 with the message filled in, or 1 when no row has the bit; ioObject is written only on
// success.
int CgLogLookup(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject) {
    if (MpEventMapFind(CgEventMap, eventBit, messageId, insertionCount) != 0)
        return 1;
    *ioObject = CgExt.DriverObject;
    return 0;
}

void CgFreeGroups(void) {
    TorvGetSema(&CgExt.ListSema);
    while (CgGroup* group = CgExt.Groups) {
        TorvGetSema(&group->sema);
        // The volumes outlive their groups until CgFreeVolumes runs, so each member's back pointer
        // is cleared before the group it names is freed.
        for (CgVolume* vol = group->pCgVolumes; vol != nullptr; vol = vol->nextMember)
            vol->group = nullptr;
        group->pCgVolumes = nullptr;
        TorvPutSema(&group->sema);
        // The list head moves on first, because next cannot be read once the group is freed.
        CgExt.Groups = group->next;
        TorvFreeSema(&group->sema);
        TorvPlatformFree(group);
    }
    TorvPutSema(&CgExt.ListSema);
}

void CgFreeVolumes(void) {
    TorvGetSema(&CgExt.VolumeListSema);
    while (CgVolume* vol = CgExt.Volumes) {
        CgExt.Volumes = vol->next;
        CgFreeVolume(vol);
    }
    TorvPutSema(&CgExt.VolumeListSema);
}

}  // namespace

extern "C" NTSTATUS CgDriverEntry(DRIVER_OBJECT* driverObject, UNICODE_STRING* /*registryPath*/) {
    // A host may boot more than once in one process: every entry starts from the load state.
    CgLogMask = 0;
    UNICODE_STRING path{};
    // When the parameters path cannot be had, the mask keeps the 0 set above and optional tracing
    // stays off.
    if (NT_SUCCESS(VyrePlatformGetParametersPath(&path)))
        VyrePlatformGetRegistryInteger(VYRE_REG_ROOT_PATH, path.Buffer, u"CgLogMask", 0, &CgLogMask);
    TorvWinInitBaseLibrary();
    CgExt.DriverObject = driverObject;
    TorvWinRegisterMessageTable(driverObject, CgMessageTable, CG_MESSAGE_COUNT);
    TorvExtensionStartLogClient(CG_NAME, CgLogFilter, CgLogLookup);
    if (!CgExt.Registered) {
        TorvExtensionRegisterOrReport(&CgExtension, "CgDriverEntry");
        CgExt.Registered = 1;
    }
    return STATUS_SUCCESS;
}

int CgInit(void) {
    if (CgExt.Started)
        return 0;
    TorvInitializeSema(&CgExt.VolumeListSema, "CgVolumeListSema", 1);
    TorvInitializeSema(&CgExt.ListSema, "CgListSema", 1);
    TorvInitializeLock(&CgExt.RetryListLock, "CgRetryListLock", CG_LOCK_RANK);
    // On failure everything created so far is released here, since CgFini skips its teardown while
    // Started is 0.
    if (TorvCreateDaemon(&CgExt.Daemon, "CgDaemon") != 0) {
        TorvFreeLock(&CgExt.RetryListLock);
        TorvFreeSema(&CgExt.ListSema);
        TorvFreeSema(&CgExt.VolumeListSema);
        CgExt.Daemon.Impl = nullptr;
        CgExt.Registered = 0;  // the base drops an extension whose start failed
        return 1;
    }
    CgExt.Groups = nullptr;
    CgExt.Volumes = nullptr;
    __atomic_store_n(&CgExt.Intercept, 1u, __ATOMIC_RELAXED);
    CgExt.Started = 1;
    return 0;
}

// The base has taken back every device before this runs, so only meta volumes are left.
void CgFini(void) {
    if (CgExt.Started) {
        // The daemon goes first: its work item CgReleaseHeldWrites uses the groups, the volumes
        // and RetryListLock, which are all released below.
        TorvDestroyDaemon(&CgExt.Daemon);
        CgExt.Daemon.Impl = nullptr;
        CgFreeGroups();
        CgFreeVolumes();
        TorvFreeLock(&CgExt.RetryListLock);
        TorvFreeSema(&CgExt.ListSema);
        TorvFreeSema(&CgExt.VolumeListSema);
        CgExt.Started = 0;
    }
    CgExt.Registered = 0;
}
