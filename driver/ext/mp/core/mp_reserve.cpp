// Persistent-reservation support shared by the forks: the copy of a host registration's
// parameter list kept with its request.
#include <cstring>

#include "mp_core.h"

namespace MP_NS {

#define MP_TAG_PR_OUT MP_PROFILE_MEM_TAG('P', 'r')

int MpSavePrOutParams(MpTirp* r, const u8* cdb, const void* data, u32 length) {
    // Only REGISTER (0) and REGISTER AND IGNORE EXISTING KEY (6) are fanned out and saved.
    if (cdb[0] != 0x5F || (cdb[1] != 0x00 && cdb[1] != 0x06)) {
        return 1;
    }
    u32 size = ULK_MAX(length, (u32)MP_PR_OUT_LIST_SIZE);
    u8* list = static_cast<u8*>(TorvPlatformMalloc(size, TORV_MEM_CLASS_ZERO, MP_TAG_PR_OUT));
    if (list == nullptr) {
        return 0;
    }
    // A request that claims a list but carries no buffer keeps an all-zero one.
    if (data != nullptr) {
        std::memcpy(list, data, ULK_MIN(length, (u32)MP_PR_OUT_LIST_SIZE));
    }
    r->prOutList = list;
    return 1;
}

}  // namespace MP_NS
