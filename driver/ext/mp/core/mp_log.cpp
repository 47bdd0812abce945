// The log filter, the event lookup and the log client of the multipath core.
#include <cstdio>
#include <cstring>

#include "mp_core.h"
#include "torv_ext_shared.h"

namespace MP_NS {

int MpLogFilter(u32 level, u64 eventBits) { return TorvExtensionLogFilter(&TorvExtension, level, eventBits); }

int MpLogLookup(u64 eventBit, u32* messageId, u32* insertionCount, void** ioObject) {
    if (MpEventMapFind(MpEventMap, eventBit, messageId, insertionCount) != 0) {
        return 1;
    }
    *ioObject = MpExt.driverObject;
    return 0;
}

void MpPlatformIntToStr(int* value, char* out) {
    std::snprintf(out, MP_INT_TEXT_SIZE, "%d", *value);
}

void MpLogInit(DRIVER_OBJECT* driverObject) {
    MpExt.driverObject = driverObject;
    TorvWinRegisterMessageTable(driverObject, MpEventMessageTable, MP_EVENT_MESSAGE_COUNT);

    VyreLogClient client;
    std::memset(&client, 0, sizeof client);
    client.Size = sizeof client;
    static_assert(sizeof(MP_TAG) <= sizeof client.Tag);
    std::memcpy(client.Tag, MP_TAG, sizeof(MP_TAG));
    client.Filter = MpLogFilter;
    client.Lookup = MpLogLookup;
    VyreLogInit(&client);
}

}  // namespace MP_NS
