// Arrays: one record per array serial, shared by every path to that array, each with a test
// daemon of its own where the base can create one.
#include <cstdio>
#include <cstring>

#include "mpm_core.h"

namespace MP_NS {

#define MP_TAG_ARRAY MP_PROFILE_MEM_TAG('A', 'r')
#define MP_DAEMON_NAME_SIZE 64

static MpArray* MpArrayFind(const u8 serial[MP_SERIAL_SIZE]) {
    MpArray* array = MpExt.arrays;
    while (array != nullptr && std::memcmp(array->serial, serial, MP_SERIAL_SIZE) != 0) {
        array = array->next;
    }
    return array;
}

static MpArray* MpArrayCreate(const u8 serial[MP_SERIAL_SIZE]) {
    MpArray* array = static_cast<MpArray*>(TorvPlatformMalloc(sizeof(MpArray), TORV_MEM_CLASS_ZERO, MP_TAG_ARRAY));
    if (array == nullptr) {
        return nullptr;
    }
    std::memcpy(array->serial, serial, MP_SERIAL_SIZE);
    // The serial fills all 16 bytes when it is 16 characters long: bound the text.
    char name[MP_DAEMON_NAME_SIZE];
    std::snprintf(name, sizeof name, MP_NAME("TestDaemon") "%.16s", reinterpret_cast<const char*>(serial));
    if (TorvCreateDaemon(&array->testDaemon, name) != 0) {
        array->testDaemon = MpExt.daemons[MP_DAEMON_TEST];
        array->sharedDaemon = 1;
    }
    TorvInitializeSema(&array->spCheckSema, MP_PROFILE_LOWER_NAME "SpCheckSema", 1);
    array->refs = 1;
    TorvGetLock(&MpExt.MpLock);
    array->next = MpExt.arrays;
    MpExt.arrays = array;
    TorvPutLock(&MpExt.MpLock);
    return array;
}

MpArray* MpArrayOpen(const u8 serial[MP_SERIAL_SIZE]) {
    TorvGetLock(&MpExt.MpLock);
    MpArray* array = MpArrayFind(serial);
    if (array != nullptr) {
        array->refs++;
    }
    TorvPutLock(&MpExt.MpLock);
    if (array != nullptr) {
        return array;
    }
    // Created outside the global lock (a daemon starts a thread); the caller holds the gate as
    // writer, so no other open of the same serial runs meanwhile.
    return MpArrayCreate(serial);
}

void MpArrayClose(MpArray* array) {
    TorvGetLock(&MpExt.MpLock);
    int last = --array->refs == 0;
    if (last) {
        MpUnlink(&MpExt.arrays, array);
    }
    TorvPutLock(&MpExt.MpLock);
    if (!last) {
        return;
    }
    if (!array->sharedDaemon) {
        TorvDestroyDaemon(&array->testDaemon);
    }
    TorvFreeSema(&array->spCheckSema);
    TorvPlatformFree(array);
}

}  // namespace MP_NS
