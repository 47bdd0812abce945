// The module list as every fork with array modules keeps it: the descriptors by name and by
// position, their release at stop, the volume ids' name text, and the state commands 60, 61 and
// 64. It reads only the descriptor fields every fork's layout has.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "mp_lam.h"
#include "torv_event.h"

namespace MP_NS {

MpLamState MpLams;

void MpLamCopyName(char* out, u32 size, const char* in) {
    std::memset(out, 0, size);
    std::strncpy(out, in, size - 1);
}

// 1 when an entry of the list begins with the listing name, compared without case over the
// name's length; every module is listed when there is no list.
int MpLamListed(const WCHAR* list, const char* name) {
    if (list == nullptr) {
        return 1;
    }
    size_t length = std::strlen(name);
    for (const WCHAR* entry = list; *entry != 0;) {
        size_t i = 0;
        while (i < length && entry[i] != 0 && entry[i] < 0x80 &&
               std::tolower(static_cast<int>(entry[i])) == std::tolower(static_cast<unsigned char>(name[i]))) {
            i++;
        }
        if (i == length) {
            return 1;
        }
        while (*entry != 0) {
            entry++;
        }
        entry++;
    }
    return 0;
}

MpLamDescriptor* MpFindLam(const char* name) {
    for (MpLamDescriptor* module = MpLams.head; module != nullptr; module = module->next) {
        if (std::strcmp(module->name, name) == 0) {
            return module;
        }
    }
    return nullptr;
}

void MpFreeLams(void) {
    while (MpLamDescriptor* module = MpLams.head) {
        MpLams.head = module->next;
        TorvFreeSema(&module->sema);
        TorvPlatformFree(module);
    }
    while (MpManagedArray* entry = MpLams.managed) {
        MpLams.managed = entry->next;
        TorvPlatformFree(entry);
    }
    if (MpLams.created != 0) {
        TorvFreeSema(&MpLams.sema);
    }
    std::memset(&MpLams, 0, sizeof MpLams);
}

void MpLamVolIdText(const MpLamVolId* key, char out[MP_LAM_VOL_TEXT_SIZE]) {
    std::memset(out, 0, MP_LAM_VOL_TEXT_SIZE);
    if (key->kind == MP_LAM_KIND_TEXT_28 || key->kind == MP_LAM_KIND_TEXT_32) {
        u32 from = key->kind == MP_LAM_KIND_TEXT_28 ? 4 : 0;
        std::memcpy(out, key->id + from, sizeof key->id - from);
        return;
    }
    // Kind 9, and kind 8 that no module makes: the bytes as hexadecimal digits.
    for (u32 i = 0; i < sizeof key->id; i++) {
        std::snprintf(out + 2 * i, 3, "%02X", key->id[i]);
    }
}

// ---- Commands 60, 61 and 64 ------------------------------------------------------------------
// The name field of a command buffer, ended within the field.
static void MpLamNameOf(const char* field, char out[MP_LAM_NAME_SIZE]) {
    std::memcpy(out, field, MP_LAM_NAME_SIZE - 1);
    out[MP_LAM_NAME_SIZE - 1] = 0;
}

void (*MpLamOnDisable)(const MpLamDescriptor* module) = nullptr;

static u32 MpIocmdSetLamState(MpLamStateRecord* record) {
    char name[MP_LAM_NAME_SIZE];
    MpLamNameOf(record->name, name);
    MpLamDescriptor* module = MpFindLam(name);
    if (module == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    TorvGetSema(&module->sema);
    module->state = record->value;
    TorvPutSema(&module->sema);
    if (record->value == MP_LAM_DISABLED && MpLamOnDisable != nullptr) {
        MpLamOnDisable(module);
    }
    return VYRE_OK;
}

static MpLamDescriptor* MpLamAt(u32 index) {
    MpLamDescriptor* module = MpLams.head;
    for (u32 i = 0; module != nullptr && i < index; i++) {
        module = module->next;
    }
    return module;
}

static u32 MpIocmdGetLamInfo(MpLamInfo* info) {
    MpLamDescriptor* module = MpLamAt(info->index);
    if (module == nullptr) {
        return VYRE_NO_SUCH_PATH;
    }
    TorvGetSema(&module->sema);
    info->version = module->version;
    std::strncpy(info->name, module->name, sizeof info->name);
    info->state = module->state;
    TorvPutSema(&module->sema);
    return VYRE_OK;
}

static u32 MpIocmdGetLamExtMode(MpLamStateRecord* record) {
    char name[MP_LAM_NAME_SIZE];
    MpLamNameOf(record->name, name);
    MpLamDescriptor* module = MpFindLam(name);
    if (module == nullptr) {
        record->value = MpLams.defaultNoDeadPathTests;
        return VYRE_BAD_ARGUMENT;
    }
    record->value = module->noDeadPathTests;
    return VYRE_OK;
}

// The record size of each command.
static u32 MpLamListIocmdSize(u32 cmd) {
    switch (cmd) {
    case MP_IOCMD_SET_LAM_STATE:
    case MP_IOCMD_GET_LAM_EXT_MODE:
        return sizeof(MpLamStateRecord);
    case MP_IOCMD_GET_LAM_INFO:
        return sizeof(MpLamInfo);
    default:
        return 0;
    }
}

u32 MpLamListIocmd(u32 cmd, void* data, u32 length) {
    u32 size = MpLamListIocmdSize(cmd);
    if (size == 0) {
        return VYRE_CMD_NOT_RECOGNIZED;
    }
    if (length != size || data == nullptr) {
        return VYRE_BAD_SIZE;
    }
    TorvGetSema(&MpLams.sema);
    u32 status = VYRE_OK;
    switch (cmd) {
    case MP_IOCMD_SET_LAM_STATE:
        status = MpIocmdSetLamState(static_cast<MpLamStateRecord*>(data));
        break;
    case MP_IOCMD_GET_LAM_INFO:
        status = MpIocmdGetLamInfo(static_cast<MpLamInfo*>(data));
        break;
    default:
        status = MpIocmdGetLamExtMode(static_cast<MpLamStateRecord*>(data));
        break;
    }
    TorvPutSema(&MpLams.sema);
    return status;
}

}  // namespace MP_NS
