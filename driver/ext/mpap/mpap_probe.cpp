// Whether an array behind a module answers again: the test daemon waits for that before it gives
// up a request whose paths are all gone for now.
#include "mpap_fork.h"

namespace MP_NS {

// The next path after prev (NULL: the first) with a native device, not being removed, held.
// Volume lock held.
static MpDevice* MpapNextAskable(MpVol* vol, MpDevice* prev) {
    for (MpDevice* path = prev != nullptr ? prev->volNext : vol->paths; path != nullptr; path = path->volNext) {
        if (!path->killed && path->native != nullptr && path->fork.module != nullptr) {
            MpHoldPathLocked(path);
            return path;
        }
    }
    return nullptr;
}

int MpProbeArray(MpVol* vol) {
    MpTestResult result;
    int answered = 0;
    TorvGetLock(&vol->MpVolLock);
    MpDevice* path = MpapNextAskable(vol, nullptr);
    while (path != nullptr && !answered) {
        TorvPutLock(&vol->MpVolLock);
        answered = path->fork.module->ops.lunPathReport(path->native, &result) == 0;
        TorvGetLock(&vol->MpVolLock);
        // The hold keeps the path linked, so its successor is still the volume's.
        MpDevice* next = answered ? nullptr : MpapNextAskable(vol, path);
        MpReleasePathLocked(path);
        path = next;
    }
    TorvPutLock(&vol->MpVolLock);
    return answered;
}

}  // namespace MP_NS
