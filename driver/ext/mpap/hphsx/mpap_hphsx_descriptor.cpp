// The hphsx module's descriptor values and operation slots.
#include <cstring>

#include "mpap_hphsx.h"

namespace MP_NS {

// Writes only version, name and ops; refs, state, sema, next and the two settings words keep what
// the caller left in them.
void MpapHphsxFillDescriptor(MpLamDescriptor* module) {
    module->version = 1;
    std::memset(module->name, 0, sizeof module->name);
    std::memcpy(module->name, MPAP_HPHSX_NAME, sizeof MPAP_HPHSX_NAME);
    // Empties all slots first, so pathCost and further, which get no function below, are null.
    module->ops = MpLamOps{};
    module->ops.claim = MpapHphsxClaim;
    module->ops.volId = MpapGetVolIdFromInq;
    module->ops.controllerPort = MpapHphsxControllerPort;
    module->ops.test = MpapZeroLengthWrite;
    module->ops.lunPathReport = MpapHphsxLunPathReport;
    module->ops.fill = MpapHphsxFill;
    module->ops.assign = MpapHphsxAssign;
    module->ops.model = MpapHphsxModel;
}

}  // namespace MP_NS
