// A volume's registrations as every core that keeps them per volume reaches them in its own
// records. A core's volume holds MpVolLock, the saved registration (savedPrOutCdb,
// savedPrOutList, savedPrOut) and its path list `paths`, linked by each path's volNext, and each
// path its native device; these templates work on those fields alone, and the core names which
// paths take registrations, how a path is held, and what each replay sends first.
//
// The path list holds still under the volume's semaphore, which the fan-out's caller holds, so
// the list is walked without the lock; the lock covers what a path's state says, and the hold
// keeps the path's device while its commands run.
#pragma once

#include <type_traits>

#include "mp_fork_profile.h"
#include "mp_reserve.h"
#include "torv.h"

namespace MP_NS {

template <typename Vol>
MpRegistrationView MpVolRegistrationOf(Vol* vol) {
    return MpRegistrationView{&vol->MpVolLock, vol->savedPrOutCdb, vol->savedPrOutList, &vol->savedPrOut};
}

// The fan-out's view of the volume's paths. TakesLocked(path): whether the path takes
// registrations; HoldLocked(path): a hold on it; both with the volume lock held. done ends each
// path's turn and drops its hold.
template <auto TakesLocked, auto HoldLocked, typename Vol>
MpRegistrationPaths MpVolRegistrationPaths(Vol* vol, void (*done)(void* context, void* path, int registered)) {
    using Path = std::remove_pointer_t<decltype(vol->paths)>;
    auto next = [](void* context, void* after, TorvDev** native) -> void* {
        Vol* walked = static_cast<Vol*>(context);
        Path* path = after != nullptr ? static_cast<Path*>(after)->volNext : walked->paths;
        TorvGetLock(&walked->MpVolLock);
        while (path != nullptr && !TakesLocked(path)) {
            path = path->volNext;
        }
        if (path != nullptr) {
            HoldLocked(path);
            *native = path->native;
        }
        TorvPutLock(&walked->MpVolLock);
        return path;
    };
    auto takes = [](void* context, void* held) -> int {
        Vol* walked = static_cast<Vol*>(context);
        TorvGetLock(&walked->MpVolLock);
        int still = TakesLocked(static_cast<Path*>(held));
        TorvPutLock(&walked->MpVolLock);
        return still;
    };
    return MpRegistrationPaths{vol, next, takes, done};
}

// The volume's saved registration replayed on a path's native device, each pass after the
// prelude (its context the volume). Without a status record the array's answer to the replay
// decides nothing; with one, the end of the last command goes there. 1 when it was GOOD.
template <typename Vol>
int MpReplayVolRegistration(Vol* vol, TorvDev* native, void (*prelude)(void* context, TorvDev* native, TorvSCSIStatus* status),
                            TorvSCSIStatus* status) {
    MpRegistrationView volume = MpVolRegistrationOf(vol);
    MpRegistrationReplay replay = {native, &volume, prelude, vol, status != nullptr ? 1u : 0u};
    TorvSCSIStatus result;
    MpReplayRegistration(&replay, &result);
    if (status != nullptr) {
        *status = result;
    }
    return MpPrCommandGood(&result);
}

}  // namespace MP_NS
