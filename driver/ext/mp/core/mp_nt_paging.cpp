// The paging-retry decision of the core, over the shared one.
#include "mp_core.h"
#include "mp_paging.h"

namespace MP_NS {

int MpTirpIsNotDone(MpTirp* r) {
    MpPagingView view = {r->arrival->pathDevice, &r->pagingSince, MpPagingIoTimeout, r, MP_EVT_TRACE};
    return MpPagingKeepsRequest(r->tirp, &view);
}

}  // namespace MP_NS
