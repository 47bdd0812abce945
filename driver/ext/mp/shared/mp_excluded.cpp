// The excluded-device list: the load from the registry, the additions and removals, the look-up
// at recognition and commands 70 and 71.
#include "mp_excluded.h"

#include <cstdio>
#include <cstring>

#include "torv_base_win.h"
#include "torv_event.h"

namespace MP_NS {

#define MP_LAM_TAG_EXCLUDED MP_PROFILE_MEM_TAG('L', 'x')

MpExcludedDevice* MpExcludedDevices;

// Entries are the same volume when the volume keys (id bytes 24-63) are.
static int MpExcludedSameVolume(const UlkDeviceId* a, const UlkDeviceId* b) {
    return std::memcmp(&a->Kind, &b->Kind, sizeof(MpLamVolId)) == 0;
}

static MpExcludedDevice** MpExcludedLinkOf(const UlkDeviceId* id) {
    MpExcludedDevice** link = &MpExcludedDevices;
    while (*link != nullptr && !MpExcludedSameVolume(&(*link)->id, id)) {
        link = &(*link)->next;
    }
    return link;
}

void MpAddExcludedDevice(const UlkDeviceId* id, const char* module) {
    // Only this extension's volume ids name volumes it could claim.
    if (std::memcmp(id->Owner, MP_PROFILE_NAME, sizeof(MP_PROFILE_NAME)) != 0) {
        return;
    }
    TorvGetSema(&MpLams.sema);
    if (*MpExcludedLinkOf(id) == nullptr) {
        auto* entry = static_cast<MpExcludedDevice*>(
            TorvPlatformMalloc(sizeof(MpExcludedDevice), TORV_MEM_CLASS_ZERO, MP_LAM_TAG_EXCLUDED));
        if (entry != nullptr) {
            entry->id = *id;
            MpLamCopyName(entry->module, sizeof entry->module, module != nullptr ? module : "");
            entry->next = MpExcludedDevices;
            MpExcludedDevices = entry;
        }
    }
    TorvPutSema(&MpLams.sema);
}

static void MpExcludedUnlink(MpExcludedDevice** link) {
    MpExcludedDevice* entry = *link;
    *link = entry->next;
    TorvPlatformFree(entry);
}

void MpRemoveExcludedDevice(const UlkDeviceId* id) {
    TorvGetSema(&MpLams.sema);
    MpExcludedDevice** link = MpExcludedLinkOf(id);
    if (*link != nullptr) {
        MpExcludedUnlink(link);
    }
    TorvPutSema(&MpLams.sema);
}

void MpRemoveLamExcludedDevices(const MpLamDescriptor* module) {
    MpExcludedDevice** link = &MpExcludedDevices;
    while (*link != nullptr) {
        if (std::strcmp((*link)->module, module->name) == 0) {
            MpLamTraceDump("Remove Excluded", &(*link)->id, sizeof(UlkDeviceId));
            MpExcludedUnlink(link);
        } else {
            link = &(*link)->next;
        }
    }
}

int MpExcludedRefuses(const MpLamVolId* key, const MpLamDescriptor* claiming) {
    for (MpExcludedDevice* entry = MpExcludedDevices; entry != nullptr; entry = entry->next) {
        if (std::memcmp(&entry->id.Kind, key, sizeof *key) == 0) {
            if (entry->module[0] == 0) {
                MpLamCopyName(entry->module, sizeof entry->module, claiming->name);
            }
            return 1;
        }
    }
    return 0;
}

void MpFreeExcludedDevices(void) {
    while (MpExcludedDevices != nullptr) {
        MpExcludedUnlink(&MpExcludedDevices);
    }
}

// ---- The load at driver entry ----------------------------------------------------------------
static int MpHexDigit(WCHAR c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// One string of the value: the module name before the first colon, the id in pairs of
// hexadecimal digits after it (at most 64 bytes; a trailing odd digit is ignored). A string
// without a module name or with a character that is not a digit names nothing.
static void MpExcludedLoadEntry(const WCHAR* entry) {
    char module[MP_LAM_NAME_SIZE] = {};
    u32 length = 0;
    const WCHAR* c = entry;
    for (; *c != 0 && *c != u':'; c++) {
        if (length < sizeof module - 1) {
            module[length++] = *c < 0x80 ? static_cast<char>(*c) : '?';
        }
    }
    if (length == 0) {
        return;
    }
    UlkDeviceId id;
    std::memset(&id, 0, sizeof id);
    auto* bytes = reinterpret_cast<u8*>(&id);
    const WCHAR* digits = *c == u':' ? c + 1 : c;
    for (u32 i = 0; i < sizeof id && digits[0] != 0 && digits[1] != 0; i++, digits += 2) {
        int high = MpHexDigit(digits[0]);
        int low = MpHexDigit(digits[1]);
        if (high < 0 || low < 0) {
            return;
        }
        bytes[i] = static_cast<u8>(high << 4 | low);
    }
    MpAddExcludedDevice(&id, module);
}

void MpReadExcludedDeviceList(void) {
    MpLamOnDisable = MpRemoveLamExcludedDevices;
    UNICODE_STRING value = {0, 0, nullptr};
    NTSTATUS status =
        VyrePlatformGetRegistryMultiString(VYRE_REG_ROOT_CONTROL, MP_LAM_KEY, u"ExcludedDeviceList", 0, &value);
    if (NT_SUCCESS(status) && value.Buffer != nullptr) {
        // The base ends the entries with an empty one inside the buffer.
        for (const WCHAR* entry = value.Buffer; *entry != 0;) {
            MpExcludedLoadEntry(entry);
            while (*entry != 0) {
                entry++;
            }
            entry++;
        }
    }
    if (value.Buffer != nullptr) {
        TorvPlatformFree(value.Buffer);
    }
}

// ---- Commands 70 and 71 ----------------------------------------------------------------------
static u32 MpIocmdExcludeDevice(MpExcludedDeviceEntry* record) {
    if (record->value != 0) {
        MpRemoveExcludedDevice(&record->id);
        return VYRE_OK;
    }
    // The name field need not be ended within its 64 bytes: the copy takes at most 63.
    MpAddExcludedDevice(&record->id, record->module);
    return VYRE_OK;
}

static u32 MpIocmdGetExcludedDevice(MpExcludedDeviceEntry* record) {
    TorvGetSema(&MpLams.sema);
    MpExcludedDevice* entry = MpExcludedDevices;
    for (u32 i = 0; entry != nullptr && i < record->value; i++) {
        entry = entry->next;
    }
    u32 status = VYRE_NO_SUCH_PATH;
    if (entry != nullptr) {
        record->id = entry->id;
        MpLamCopyName(record->module, sizeof record->module, entry->module);
        status = VYRE_OK;
    }
    TorvPutSema(&MpLams.sema);
    return status;
}

u32 MpExcludedIocmd(u32 cmd, void* data, u32 length) {
    if (cmd != MP_IOCMD_EXCLUDE_DEVICE && cmd != MP_IOCMD_GET_EXCLUDED_DEVICE) {
        return VYRE_CMD_NOT_RECOGNIZED;
    }
    if (length != sizeof(MpExcludedDeviceEntry) || data == nullptr) {
        return VYRE_BAD_SIZE;
    }
    auto* record = static_cast<MpExcludedDeviceEntry*>(data);
    return cmd == MP_IOCMD_EXCLUDE_DEVICE ? MpIocmdExcludeDevice(record) : MpIocmdGetExcludedDevice(record);
}

// ---- The dump trace ------------------------------------------------------------------------------
// "oooo: " and up to 16 bytes as "xx " with "- " after the eighth, blanks to column 51, then the
// bytes as characters.
static void MpLamDumpLine(const u8* bytes, u32 offset, u32 count, char* line, size_t size) {
    int at = std::snprintf(line, size, "%04x: ", offset);
    char hex[52];
    int used = 0;
    for (u32 i = 0; i < count; i++) {
        used += std::snprintf(hex + used, sizeof hex - used, i == 8 ? "- %02x " : "%02x ", bytes[i]);
    }
    std::snprintf(line + at, size - at, "%-51s", hex);
    at += 51;
    for (u32 i = 0; i < count; i++) {
        line[at++] = bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.';
    }
    line[at] = 0;
}

void MpLamTraceDump(const char* title, const void* data, u32 length) {
    TorvLogMessage(VYRE_LOG_TRACE, "%s (0x%08x bytes):", title, length);
    const u8* bytes = static_cast<const u8*>(data);
    for (u32 offset = 0; offset < length; offset += 16) {
        char line[6 + 51 + 16 + 1];
        MpLamDumpLine(bytes + offset, offset, ULK_MIN(16u, length - offset), line, sizeof line);
        TorvLogMessage(VYRE_LOG_TRACE, "%s", line);
    }
}

}  // namespace MP_NS
