// General requests: work queued on the general-request daemon for a path, with a hold on the
// path that the request drops when it is done. A test that finds the first live path of a
// volume without a volume device queues one to configure the volume id, which it cannot do
// itself: the test may run where MpSema cannot be taken.
#include "mp_core.h"

namespace MP_NS {

#define MP_TAG_GENERAL_REQUEST MP_PROFILE_MEM_TAG('G', 'r')

int MpQueueGeneralRequest(MpDevice* path) {
    MpGeneralRequest* request = static_cast<MpGeneralRequest*>(
        TorvPlatformMalloc(sizeof(MpGeneralRequest), TORV_MEM_CLASS_ZERO, MP_TAG_GENERAL_REQUEST));
    if (request == nullptr) {
        return 1;
    }
    request->path = path;
    TorvEnqueueForDaemon(&MpExt.daemons[MP_DAEMON_GENERAL_REQUEST], &request->entry, MpGeneralRequestCallout,
                         request);
    return 0;
}

void MpGeneralRequestCallout(void* arg) {
    MpGeneralRequest* request = static_cast<MpGeneralRequest*>(arg);
    MpDevice* path = request->path;
    // The hold keeps the path in its volume until it is dropped.
    TorvGetLock(&path->MpDeviceLock);
    MpVol* vol = path->vol;
    TorvPutLock(&path->MpDeviceLock);
    MpExportVolume(vol, path);
    MpDropHold(vol, path);
    TorvPlatformFree(request);
}

}  // namespace MP_NS
