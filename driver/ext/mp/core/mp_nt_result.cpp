// The saved-result hooks of the fork's table, over the shared save and restore.
#include "mp_core.h"

namespace MP_NS {

void MpaaPlatformUpdateSavedResult(MpTirp* r) { MpSaveHostResult(r->tirp, &r->savedResult); }

void MpPlatformRestoreSavedResult(MpTirp* r) { MpRestoreHostResult(r->tirp, r->savedResult); }

}  // namespace MP_NS
