// The walk of a volume's paths that the registration fan-out takes, for every core that keeps
// registrations per volume. A core's volume holds MpVolLock and its path list `paths`, linked by
// each path's volNext, and each path its native device; this template works on those fields
// alone, and the core names which paths take registrations and how a path is held.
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

}  // namespace MP_NS
