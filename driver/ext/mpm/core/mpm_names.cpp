// The array's generation and the administrator's names of the array and its LUNs: a vendor mode
// page tells one generation, a probe of the vendor configuration page (opcode 0xEF) the other;
// the page's tag-length-value records carry the names.
//
// The page comes from the array: its reported length is bounded by the buffer and by the bytes
// that came back, a re-read is capped, and a reply shorter than its header is a mismatch.
#include <cstring>

#include "mpm_io.h"
#include "mpm_log.h"
#include "mpm_names.h"

namespace MP_NS {

#define MP_TAG_CONFIG_PAGE MP_PROFILE_MEM_TAG('C', 'p')
#define MP_CONFIG_OPCODE 0xEF
#define MP_CONFIG_HEADER_SIZE 9
#define MP_CONFIG_MORE_DATA 0x01
#define MP_CONFIG_RETRIES 2
#define MP_CONFIG_PROBE_LENGTH 2000u
#define MP_CONFIG_NAMES_LENGTH 0x4000u
// Bus instances below this take part in the path walk (one bit each).
#define MP_CONFIG_BUS_LIMIT 32u
#define MP_NAME_MAX (MP_NAME_TEXT_SIZE - 1)
#define MP_LUN_ID_MAX 16u

// Record header bits.
#define MP_REC_END 0x01
#define MP_REC_NO_VALUE 0x20
#define MP_REC_MAX_FIELD 4u

// Tags.
enum : u32 {
    MP_TAG_ARRAY_CLASS = 5,
    MP_TAG_ARRAY_MODEL = 9,
    MP_TAG_LUN_NAME = 11,
    MP_TAG_LUN_ID = 15,
    MP_TAG_ARRAY_NAME = 45,
    MP_TAG_LUN_NAME_2 = 68,
    MP_TAG_LUN_ID_2 = 69,
};

static const u8 MpArrayClassMark[4] = {0x80, 0x00, 0x00, 0x14};
static const u8 MpArrayModelMark[4] = {0x00, 0x00, 0x00, 0x0C};
static const u8 MpOrveltMark[4] = {0x00, 0x00, 0x11, 0x30};

// Sends the command on a live path of the array, one path per bus, until one succeeds. 1 with
// the status of the answering path; 0 when none answered (*refused when one refused the page
// and stopOnRefusal asked to stop there). Called with the global gate held as writer, so the
// path list stands still.
static int MpArraySend(MpArray* array, const u8* cdb, u32 cdbLength, void* data, u32 length, int stopOnRefusal,
                       TorvSCSIStatus* status, int* refused) {
    u32 triedBuses = 0;
    *refused = 0;
    for (MpDevice* path = MpExt.paths; path != nullptr; path = path->next) {
        MpVol* vol = path->vol;
        if (path->array != array || vol == nullptr || path->native == nullptr || path->bus == nullptr) {
            continue;
        }
        u32 instance = path->bus->busInstance;
        if (instance >= MP_CONFIG_BUS_LIMIT || (triedBuses & (1u << instance)) != 0) {
            continue;
        }
        TorvGetLock(&vol->MpVolLock);
        int usable = path->dead == 0 && path->closing == 0;
        if (usable) {
            MpHoldPathLocked(path);
        }
        TorvPutLock(&vol->MpVolLock);
        if (!usable) {
            continue;
        }
        int ok = MpSendScsiCmd(path->native, cdb, cdbLength, data, length, TORV_SCSI_DATA_IN, MP_CONFIG_RETRIES, nullptr,
                               status);
        MpReleasePathHold(path);
        if (ok) {
            return 1;
        }
        if (stopOnRefusal && MpIsConfigRefusal(status)) {
            *refused = 1;
            return 0;
        }
        triedBuses |= 1u << instance;
    }
    return 0;
}

int MpIsConfigRefusal(const TorvSCSIStatus* status) {
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == MP_SCSI_CHECK_CONDITION &&
           status->SenseLength > 13 && (status->Sense[2] & 0x0F) == 0x05 && status->Sense[12] == 0x24 &&
           status->Sense[13] == 0x00;
}

int MpModeSenseArrayType(MpArray* array, u8 buffer[MP_ARRAY_KIND_PAGE_SIZE]) {
    const u8 cdb[6] = {0x1A, 0x00, 0x26, 0x00, MP_ARRAY_KIND_PAGE_SIZE, 0x00};
    TorvSCSIStatus status;
    int refused;
    return MpArraySend(array, cdb, sizeof cdb, buffer, MP_ARRAY_KIND_PAGE_SIZE, 0, &status, &refused);
}

static u32 MpGet24(const u8* bytes) { return static_cast<u32>(bytes[0]) << 16 | static_cast<u32>(bytes[1]) << 8 | bytes[2]; }

// One read of the page into buffer: 0 a good header (*more, *used filled), else a result code.
static u32 MpReadConfigPage(MpArray* array, u8* buffer, u32 length, u8 s1, u8 s2, int* more, u32* used) {
    const u8 cdb[10] = {MP_CONFIG_OPCODE,         0, s1, s2, 0, 0, static_cast<u8>(length >> 16),
                        static_cast<u8>(length >> 8), static_cast<u8>(length), 0};
    TorvSCSIStatus status;
    int refused;
    if (!MpArraySend(array, cdb, sizeof cdb, buffer, length, 1, &status, &refused)) {
        return refused ? MP_CONFIG_REFUSED : MP_CONFIG_NO_PATH;
    }
    u32 transferred = ULK_MIN(status.BytesTransferred, length);
    if (transferred < MP_CONFIG_HEADER_SIZE || buffer[0] != 0 || buffer[1] != 0x24 || buffer[2] != 6 ||
        buffer[3] != s1 || buffer[4] != s2) {
        return MP_CONFIG_BAD_HEADER;
    }
    *more = (buffer[5] & MP_CONFIG_MORE_DATA) != 0;
    *used = ULK_MIN(MpGet24(buffer + 6), transferred);
    return MP_CONFIG_OK;
}

static u8* MpAllocPage(u32 length) {
    return static_cast<u8*>(TorvPlatformMalloc(length, TORV_MEM_CLASS_ZERO, MP_TAG_CONFIG_PAGE));
}

u32 MpGetConfigPage(MpArray* array, u8** out, u32* length, u8 s1, u8 s2) {
    *out = MpAllocPage(*length);
    if (*out == nullptr) {
        *length /= 4;
        *out = *length != 0 ? MpAllocPage(*length) : nullptr;
        if (*out == nullptr) {
            return MP_CONFIG_NO_MEMORY;
        }
    }
    int more = 0;
    u32 used = 0;
    u32 result = MpReadConfigPage(array, *out, *length, s1, s2, &more, &used);
    if (result != MP_CONFIG_OK || !more) {
        *length = result == MP_CONFIG_OK ? used : *length;
        return result;
    }
    // The array has more than was asked for: read it once more at the length it reports.
    u32 full = MpGet24(*out + 6);
    TorvPlatformFree(*out);
    *out = nullptr;
    if (full < MP_CONFIG_HEADER_SIZE || full > MP_CONFIG_PAGE_MAX) {
        return MP_CONFIG_NO_MEMORY;
    }
    *length = full;
    *out = MpAllocPage(full);
    if (*out == nullptr) {
        return MP_CONFIG_NO_MEMORY;
    }
    result = MpReadConfigPage(array, *out, full, s1, s2, &more, &used);
    if (result == MP_CONFIG_OK && more) {
        return MP_CONFIG_NO_MEMORY;
    }
    if (result == MP_CONFIG_OK) {
        *length = used;
    }
    return result;
}

static u32 MpGetBigEndian(const u8* bytes, u32 size) {
    u32 value = 0;
    for (u32 i = 0; i < size; i++) {
        value = value << 8 | bytes[i];
    }
    return value;
}

static void MpCopyName(char out[MP_NAME_TEXT_SIZE], const u8* value, u32 length) {
    u32 n = ULK_MIN(length, static_cast<u32>(MP_NAME_MAX));
    std::memcpy(out, value, n);
    out[n] = '\0';
}

static int MpValueIs(const u8* value, u32 length, const u8 mark[4]) { return length == 4 && std::memcmp(value, mark, 4) == 0; }

static void MpNameVolume(const u8* id, u32 idLength, const u8* value, u32 length) {
    for (MpVol* vol = MpExt.volumes; vol != nullptr; vol = vol->next) {
        if (std::memcmp(vol->volId, id, idLength) == 0) {
            MpCopyName(vol->lunName, value, length);
            return;
        }
    }
}

void MpParseConfigPage(MpArray* array, const u8* page, u32 length) {
    u32 end = ULK_MIN(MpGet24(page + 6), length);
    u8 lunId[MP_LUN_ID_MAX];
    u32 lunIdLength = 0;
    int classNoted = 0;
    for (u32 at = MP_CONFIG_HEADER_SIZE; at < end;) {
        u8 h = page[at];
        if ((h & MP_REC_END) != 0) {
            return;
        }
        u32 tagSize = (h >> 6) + 1u;
        u32 lengthSize = ((h >> 2) & 7u) + 1u;
        if (lengthSize > MP_REC_MAX_FIELD || end - at - 1 < tagSize + lengthSize) {
            return;
        }
        u32 tag = MpGetBigEndian(page + at + 1, tagSize);
        u32 valueLength = MpGetBigEndian(page + at + 1 + tagSize, lengthSize);
        at += 1 + tagSize + lengthSize;
        if ((h & MP_REC_NO_VALUE) != 0) {
            valueLength = 0;
        } else if (valueLength > end - at) {
            return;
        }
        const u8* value = page + at;
        at += valueLength;
        switch (tag) {
        case MP_TAG_ARRAY_CLASS:
            classNoted |= MpValueIs(value, valueLength, MpArrayClassMark);
            break;
        case MP_TAG_ARRAY_MODEL:
            if (classNoted) {
                if (MpValueIs(value, valueLength, MpArrayModelMark)) {
                    array->typeState = MP_ARRAY_V31;
                }
                return;
            }
            break;
        case MP_TAG_LUN_ID:
        case MP_TAG_LUN_ID_2:
            lunIdLength = ULK_MIN(valueLength, MP_LUN_ID_MAX);
            std::memcpy(lunId, value, lunIdLength);
            break;
        case MP_TAG_LUN_NAME:
        case MP_TAG_LUN_NAME_2:
            // An empty id would name every volume.
            if (lunIdLength != 0) {
                MpNameVolume(lunId, lunIdLength, value, valueLength);
            }
            break;
        case MP_TAG_ARRAY_NAME:
            MpCopyName(array->name, value, valueLength);
            break;
        default:
            break;
        }
    }
}

// Reads the names page of a generation; the page is parsed and the refresh is no longer
// pending when it was read, a refusing array has no names. The result code.
static u32 MpReadNames(MpArray* array, u8 s1, u8 s2, const char* function) {
    u8* page = nullptr;
    u32 length = MP_CONFIG_NAMES_LENGTH;
    u32 result = MpGetConfigPage(array, &page, &length, s1, s2);
    if (result == MP_CONFIG_OK) {
        array->nameRefreshPending = 0;
        MpParseConfigPage(array, page, length);
    } else if (result == MP_CONFIG_REFUSED || result == MP_CONFIG_BAD_HEADER) {
        array->typeState = MP_ARRAY_NO_NAMES;
    } else {
        VyreLogEvent(VYRE_LOG_INFO, MP_PROFILE_NAME, MP_EVT_TRACE, nullptr, "%s: no memory or no live path found",
                     function);
    }
    TorvPlatformFree(page);
    return result;
}

void MpmGetANNV31(MpArray* array) { MpReadNames(array, 2, 1, MP_NAME("GetANNV31")); }

void MpmGetANNOrvelt(MpArray* array) {
    if (MpReadNames(array, 0, 1, MP_NAME("GetANNOrvelt")) != MP_CONFIG_NO_PATH) {
        MpReadNames(array, 2, 0, MP_NAME("GetANNOrvelt"));
    }
}

// Works out an unknown generation: the array-kind page, then a probe of the configuration page.
static void MpProbeArrayType(MpArray* array) {
    u8 kind[MP_ARRAY_KIND_PAGE_SIZE];
    if (MpModeSenseArrayType(array, kind) && std::memcmp(kind + 16, MpOrveltMark, sizeof MpOrveltMark) == 0) {
        array->typeState = MP_ARRAY_ORVELT;
        return;
    }
    u8* page = nullptr;
    u32 length = MP_CONFIG_PROBE_LENGTH;
    u32 result = MpGetConfigPage(array, &page, &length, 4, 0);
    if (result == MP_CONFIG_OK) {
        MpParseConfigPage(array, page, length);
    }
    // Without a path or memory the next refresh asks again.
    if (result != MP_CONFIG_NO_PATH && result != MP_CONFIG_NO_MEMORY && array->typeState == MP_ARRAY_TYPE_UNKNOWN) {
        array->typeState = MP_ARRAY_NO_NAMES;
    }
    TorvPlatformFree(page);
}

void MpRefreshArrayName(MpArray* array) {
    if (array->typeState == MP_ARRAY_NO_NAMES) {
        array->nameRefreshPending = 0;
        return;
    }
    if (array->typeState == MP_ARRAY_TYPE_UNKNOWN) {
        MpProbeArrayType(array);
    }
    if (array->typeState == MP_ARRAY_V31) {
        MpmGetANNV31(array);
    } else if (array->typeState == MP_ARRAY_ORVELT) {
        MpmGetANNOrvelt(array);
    }
}

}  // namespace MP_NS
