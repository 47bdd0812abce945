// The settings Mpaa keeps per array module rather than extension-wide: proactive death, the
// periodic tests of dead paths and their interval, and the module part of commands 12 and 13.
#include <cstring>

#include "mpaa_fork.h"

namespace MP_NS {

u32 MpaaVolProactiveDeathOff(const MpVol* vol) {
    const MpLamDescriptor* module = vol->fork.module;
    return module != nullptr ? module->proactiveDeathOff : MpLams.disableProactiveDeath;
}

// The flag changes under the module's semaphore (command 13), which the periodic walk cannot
// take under its locks: it reads the flag as one word.
void MpaaVolDeadPathTests(const MpVol* vol, u32* noDeadPathTests, u32* deadRetestInterval) {
    const MpLamDescriptor* module = vol->fork.module;
    if (module == nullptr) {
        return;
    }
    *noDeadPathTests = __atomic_load_n(&module->noDeadPathTests, __ATOMIC_RELAXED);
    *deadRetestInterval = module->deadRetestInterval;
}

// The module name of a command 12 or 13 record, ended within its field.
static void MpaaModeLamName(const MpExtMode* mode, char name[MP_LAM_NAME_SIZE + 1]) {
    std::memcpy(name, mode->lamName, MP_LAM_NAME_SIZE);
    name[MP_LAM_NAME_SIZE] = 0;
}

// The two flags of the module named, or the extension-wide defaults already in the reply; offset
// 116 is a constant 1 of Mpaa.
void MpaaGetModuleExtMode(MpExtMode* reply) {
    static_assert(sizeof reply->lamName == MP_LAM_NAME_SIZE);
    char name[MP_LAM_NAME_SIZE + 1];
    MpaaModeLamName(reply, name);
    reply->tagPinningOff = 1;
    TorvGetSema(&MpLams.sema);
    if (MpLamDescriptor* module = MpFindLam(name)) {
        TorvGetSema(&module->sema);
        reply->noDeadPathTests = module->noDeadPathTests;
        reply->proactiveDeathOff = module->proactiveDeathOff;
        TorvPutSema(&module->sema);
    }
    TorvPutSema(&MpLams.sema);
}

// With the apply flag, offset 100 becomes the no-dead-path-tests flag of the module named, or
// of every module for "all"; an unknown name changes nothing.
void MpaaSetModuleExtMode(const MpExtMode* request) {
    if (request->lamApply != 1) {
        return;
    }
    char name[MP_LAM_NAME_SIZE + 1];
    MpaaModeLamName(request, name);
    int all = std::memcmp(name, "all", 4) == 0;
    u32 flag = request->noDeadPathTests != 0 ? 1 : 0;
    TorvGetSema(&MpLams.sema);
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        if (all || std::strcmp(module->name, name) == 0) {
            TorvGetSema(&module->sema);
            __atomic_store_n(&module->noDeadPathTests, flag, __ATOMIC_RELAXED);
            TorvPutSema(&module->sema);
        }
    }
    TorvPutSema(&MpLams.sema);
}

}  // namespace MP_NS
