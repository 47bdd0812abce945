// The classification hook of the fork's table, over the shared classifier, and the release of
// what classification and the paging decision allocated.
#include "mp_classify.h"
#include "mp_core.h"

namespace MP_NS {

int MpPlatformClassify(MpTirp* r) {
    return MpClassifyHostRequest(r->tirp, r->arrival != nullptr ? &r->arrival->usage : nullptr, r);
}

void MpPlatformFreeExtras(MpTirp* r) { MpFreeRequestExtras(&r->pagingSince, &r->prOutList); }

}  // namespace MP_NS
