// The log filter, the event lookup and the log client of the multipath core.
#include <cstdio>
#include <cstring>

#include "mp_core.h"
#include "torv_ext_shared.h"

namespace MP_NS {

int MpLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&TorvExtension, level, eventBits); }

int MpLogLookup(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject) {
    return MpLookupEvent(eventBit, messageId, insertionCount, ioObject, MpExt.driverObject);
}

void MpPlatformIntToStr(int* value, char* out) {
    std::snprintf(out, MP_INT_TEXT_SIZE, "%d", *value);
}

void MpLogInit(DRIVER_OBJECT* driverObject) {
    MpExt.driverObject = driverObject;
    static_assert(sizeof(MP_TAG) <= sizeof(VyreLogClient::Tag));
    MpStartLogClient(driverObject, MP_TAG, MpLogFilter, MpLogLookup);
}

}  // namespace MP_NS
