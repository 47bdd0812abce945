// The management commands: each command's length check, then the administration routine or the
// listing it asks for. Every length formula is computed in 64 bits, so no count a caller sends
// can wrap it into a match.
#include <cstring>

#include "cg.h"
#include "torv_event.h"

namespace {

// The request's texts, each forced to end in a NUL.
struct CgRequestTexts {
    char Name[CG_NAME_LEN];
    char VolId[CG_VOLID_LEN];
    u32 Flags;
};

// Works on copies, so the caller's buffer stays as it was sent and the names can be used as
// ordinary C strings.
CgRequestTexts CgTexts(const void* data) {
    const auto* request = static_cast<const CgIocRequest*>(data);
    CgRequestTexts texts;
    CgCopyText(texts.Name, request->Name, CG_NAME_LEN);
    CgCopyText(texts.VolId, request->VolId, CG_VOLID_LEN);
    std::memcpy(&texts.Flags, &request->Flags, sizeof texts.Flags);
    return texts;
}

// Copies the bytes because a field at an arbitrary offset of the buffer need not be aligned for a
// u32.
u32 LoadU32(const u8* at) {
    u32 value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

void StoreU32(u8* at, u32 value) { std::memcpy(at, &value, sizeof value); }

// Each entry takes 28 bytes, and the fixed part equals four more entries, or 112 bytes. Room for 3
// volumes and 2 metas gives 28 * (3 + 2 + 4) = 252. The cast comes before the first addition, so
// the sum of the two counts cannot wrap either.
u64 CgShowLength(const u8* buffer) {
    return 28ull * (static_cast<u64>(LoadU32(buffer + 88)) + LoadU32(buffer + 92) + 4);
}

u64 CgListLength(const u8* buffer) { return 65ull * LoadU32(buffer + CG_LIST_COUNT_OFFSET) + CG_LIST_EXTRA; }

// 1 when the length is the one the command takes.
int CgLengthFits(u32 command, const u8* buffer, u32 length) {
    switch (command) {
    case CG_IOC_CREATE:
    case CG_IOC_DELETE:
    case CG_IOC_ADD_VOLUME:
    case CG_IOC_REMOVE_VOLUME:
    case CG_IOC_REMOVE_VOLUME2:
    case CG_IOC_SPLIT:
    case CG_IOC_FIND:
    case CG_IOC_ADD_META:
        return length == CG_IOC_REQUEST_SIZE;
    case CG_IOC_SHOW:
        // The minimum is tested first, because CgShowLength reads the counts at offsets 88 and 92
        // and a shorter buffer may not hold them.
        return length >= CG_SHOW_MIN_LENGTH && CgShowLength(buffer) == length;
    case CG_IOC_LIST:
        return length >= CG_LIST_NAMES_OFFSET && CgListLength(buffer) == length;
    case CG_IOC_GET_VOL_ID:
        return length == CG_GET_VOL_ID_SIZE;
    case CG_IOC_ENABLE:
        return length == CG_ENABLE_SIZE;
    case CG_IOC_SET_TIMEOUT:
    case CG_IOC_GET_TIMEOUT:
        return length == sizeof(CgIocTimeout);
    case CG_IOC_LIST_DEVICES:
        // Only a lower bound: CgListDevices cuts its output to whatever length was sent.
        return length >= CG_LIST_DEVICES_MIN_LENGTH;
    default:
        // A number within range but without a case ends here, so CgIocmd answers it with
        // VYRE_BAD_SIZE, not VYRE_CMD_NOT_RECOGNIZED.
        return 0;
    }
}

void CgPutShowEntry(u8* buffer, u32 index, u32 kind, u32 userDev, const char* volId) {
    // Built in a zeroed local, so unused bytes reach the caller as zeros, then copied out because
    // the slot may be unaligned.
    CgShowEntry entry;
    std::memset(&entry, 0, sizeof entry);
    entry.Kind = kind;
    entry.UserDev = userDev;
    std::memcpy(entry.VolId, volId, CG_VOLID_LEN);
    std::memcpy(buffer + CG_SHOW_ENTRIES_OFFSET + static_cast<u64>(index) * sizeof entry, &entry, sizeof entry);
}

// Fills the caller's buffer with the group's members in list order, volumes and metas mixed, each
// kind limited by its own count from the request. Both counts are then replaced by the totals
// found: with room for 3 volumes and 5 present, 3 entries are written and 5 is returned, which
// tells the caller how much room to bring.
u32 CgShow(u8* buffer) {
    CgRequestTexts texts = CgTexts(buffer);
    if (CgLogMask & CG_LOG_COMMANDS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgShow(%s)", texts.Name);
    u32 maxVolumes = LoadU32(buffer + 88), maxMetas = LoadU32(buffer + 92);
    TorvGetSema(&CgExt.ListSema);
    CgGroup* group = CgFind(texts.Name);
    if (group == nullptr) {
        TorvPutSema(&CgExt.ListSema);
        return CG_NO_SUCH_GROUP;
    }
    // The volume list semaphore is taken before the group's, as in CgGetCgState and CgBumpState;
    // the opposite order could deadlock with a suspend on the daemon.
    TorvGetSema(&CgExt.VolumeListSema);
    TorvGetSema(&group->sema);
    u32 volumes = 0, metas = 0, written = 0;
    for (CgVolume* vol = group->pCgVolumes; vol != nullptr; vol = vol->nextMember) {
        // A volume that is not a meta and has no user-visible record is neither listed nor
        // counted.
        TorvUserDevInfo* record = CgUserRecord(vol->storageDev);
        if (vol->isMeta) {
            if (metas++ < maxMetas)
                CgPutShowEntry(buffer, written++, CG_SHOW_META, 0, vol->volId);
        } else if (record != nullptr) {
            if (volumes++ < maxVolumes)
                CgPutShowEntry(buffer, written++, CG_SHOW_VOLUME, record->UserDev, vol->volId);
        }
    }
    TorvPutSema(&group->sema);
    TorvPutSema(&CgExt.VolumeListSema);
    TorvPutSema(&CgExt.ListSema);
    StoreU32(buffer + 88, volumes);
    StoreU32(buffer + 92, metas);
    return VYRE_OK;
}

u32 CgList(u8* buffer) {
    u32 wanted = LoadU32(buffer + CG_LIST_COUNT_OFFSET);
    u32 count = 0;
    TorvGetSema(&CgExt.ListSema);
    // The walk goes on past the room given, so count ends as the number of all groups: with 2
    // wanted and 5 present, 2 names are copied and 5 is stored.
    for (CgGroup* group = CgExt.Groups; group != nullptr; group = group->next, count++) {
        if (count < wanted)
            std::memcpy(buffer + CG_LIST_NAMES_OFFSET + static_cast<u64>(count) * CG_NAME_LEN, group->name, CG_NAME_LEN);
    }
    TorvPutSema(&CgExt.ListSema);
    StoreU32(buffer + CG_LIST_COUNT_OFFSET, count);
    return VYRE_OK;
}

bool CgNamesDevice(const CgDevice* dev, u64 value) {
    TorvUserDevInfo* record = CgUserRecord(dev);
    return record != nullptr && record->Dev == value;
}

u32 CgGetVolId(u8* buffer) {
    u64 value = TorvUserDevToTorvDev(LoadU32(buffer + CG_GET_VOL_ID_USERDEV_OFFSET));
    if (CgLogMask & CG_LOG_COMMANDS)
        TorvLogMessage(VYRE_LOG_TRACE, "Get corvId for pdev %lx\n", static_cast<unsigned long>(value));
    // Zero must not reach the search, where it would match any record whose Dev is 0.
    if (value == 0)
        return CG_NO_SUCH_VOLUME;
    u32 status = CG_NO_SUCH_VOLUME;
    TorvGetSema(&CgExt.VolumeListSema);
    // Stops at the first volume that has the device, either as its storage device or among its
    // inquiry devices.
    for (CgVolume* vol = CgExt.Volumes; vol != nullptr && status != VYRE_OK; vol = vol->next) {
        if (vol->isMeta)
            continue;
        bool found = CgNamesDevice(vol->storageDev, value);
        for (CgDevice* dev = vol->inquiryDevs; dev != nullptr && !found; dev = dev->next)
            found = CgNamesDevice(dev, value);
        if (found) {
            std::memcpy(buffer + offsetof(CgIocRequest, VolId), vol->volId, CG_VOLID_LEN);
            status = VYRE_OK;
        }
    }
    TorvPutSema(&CgExt.VolumeListSema);
    return status;
}

// At most as many entries as both the count asked for and the buffer hold.
u32 CgListDevices(u8* buffer, u32 length) {
    // Whole entries only: 10 bytes after the entries offset give room for 2. The subtraction is
    // unsigned and relies on CgLengthFits having refused lengths below the minimum.
    u64 room = (length - CG_LIST_DEVICES_ENTRIES_OFFSET) / sizeof(u32);
    u64 wanted = ULK_MIN(static_cast<u64>(LoadU32(buffer)), room);
    u32 count = 0;
    u64 written = 0;
    TorvGetSema(&CgExt.VolumeListSema);
    for (CgVolume* vol = CgExt.Volumes; vol != nullptr; vol = vol->next) {
        CgDevice* dev = CgShownDevice(vol);
        if (dev == nullptr)
            continue;
        // Counts each volume with a shown device, even when it has no user record or the room is
        // used up, so the stored count can exceed the entries written.
        count++;
        TorvUserDevInfo* record = CgUserRecord(dev);
        if (written < wanted && record != nullptr)
            StoreU32(buffer + CG_LIST_DEVICES_ENTRIES_OFFSET + written++ * sizeof(u32), record->UserDev);
    }
    TorvPutSema(&CgExt.VolumeListSema);
    StoreU32(buffer, count);
    return VYRE_OK;
}

u32 CgSplitCommand(const char* name) {
    if (CgLogMask & CG_LOG_COMMANDS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgSplit(%s)", name);
    TorvGetSema(&CgExt.ListSema);
    CgGroup* group = CgFind(name);
    u32 status = CG_NO_SUCH_GROUP;
    if (group != nullptr) {
        // CgOverTime measures from this stamp. With a stamp left from an earlier suspend and a
        // timeout set, CgBumpState could give up after its first array call.
        CgStampSplit(group);
        status = CgSplit(group) == 0 ? static_cast<u32>(VYRE_OK) : CG_SPLIT_FAILED;
    }
    // The list semaphore is held through all the array calls of the suspend, so other commands
    // that need the group list wait until it ends.
    TorvPutSema(&CgExt.ListSema);
    return status;
}

u32 CgFindCommand(const char* name) {
    TorvGetSema(&CgExt.ListSema);
    u32 status = CgFind(name) != nullptr ? static_cast<u32>(VYRE_OK) : CG_NO_SUCH_GROUP;
    TorvPutSema(&CgExt.ListSema);
    return status;
}

u32 CgTimeoutCommand(u32 command, u8* buffer) {
    CgIocTimeout record;
    std::memcpy(&record, buffer, sizeof record);
    char name[CG_NAME_LEN];
    CgCopyText(name, record.Name, CG_NAME_LEN);
    if (command == CG_IOC_SET_TIMEOUT)
        return CgSetTimeout(name, record.Timeout, record.Policy);
    u32 status = CgGetTimeout(name, &record.Timeout, &record.Policy);
    // The buffer is rewritten only on success; after a failure the caller finds it as sent.
    if (status == VYRE_OK)
        std::memcpy(buffer, &record, sizeof record);
    return status;
}

u32 CgRequestCommand(u32 command, u8* buffer) {
    CgRequestTexts texts = CgTexts(buffer);
    switch (command) {
    case CG_IOC_CREATE:
        if (CgLogMask & CG_LOG_COMMANDS)
            TorvLogMessage(VYRE_LOG_TRACE, "CgCreate(%s)", texts.Name);
        return CgCreate(texts.Name);
    case CG_IOC_DELETE:
        if (CgLogMask & CG_LOG_COMMANDS)
            TorvLogMessage(VYRE_LOG_TRACE, "CgDelete(%s,0x%x)", texts.Name, texts.Flags);
        return CgDelete(texts.Name, texts.Flags);
    case CG_IOC_ADD_VOLUME:
        return CgAddVolume(texts.Name, texts.VolId);
    case CG_IOC_REMOVE_VOLUME:
    case CG_IOC_REMOVE_VOLUME2:
        // The volume id alone selects the volume; a group name in the request is ignored.
        return CgRemoveVolume(texts.VolId);
    case CG_IOC_SPLIT:
        return CgSplitCommand(texts.Name);
    case CG_IOC_FIND:
        if (CgLogMask & CG_LOG_COMMANDS)
            TorvLogMessage(VYRE_LOG_TRACE, "CgFind(%s)", texts.Name);
        return CgFindCommand(texts.Name);
    case CG_IOC_ADD_META:
        // A meta volume's id becomes device numbers of a suspend: only a well-formed id is taken.
        if (!CgIsVolIdText(reinterpret_cast<const char*>(buffer) + offsetof(CgIocRequest, VolId)))
            return VYRE_BAD_ARGUMENT;
        return CgAddMeta(texts.Name, texts.VolId);
    // CgLengthFits has already turned away unknown commands, so this catches one that is given a
    // length there but no case here.
    default:
        return VYRE_CMD_NOT_RECOGNIZED;
    }
}

}  // namespace

// Checks the number, then the buffer and its length, and only then runs the command, since the
// routines read their fields without checking the length again. Results go back in the same
// buffer.
u32 CgIocmd(u32 command, void* data, u32 length) {
    if (CgLogMask & CG_LOG_COMMANDS)
        TorvLogMessage(VYRE_LOG_TRACE, "CgIocmd: cmd = %d pData = %p\n", command, data);
    if (command > CG_IOC_LAST)
        return VYRE_CMD_NOT_RECOGNIZED;
    auto* buffer = static_cast<u8*>(data);
    if (buffer == nullptr || !CgLengthFits(command, buffer, length))
        return VYRE_BAD_SIZE;
    switch (command) {
    case CG_IOC_SHOW:
        return CgShow(buffer);
    case CG_IOC_LIST:
        return CgList(buffer);
    case CG_IOC_GET_VOL_ID:
        return CgGetVolId(buffer);
    case CG_IOC_ENABLE:
        // CgDispatch reads this for each request. Zero sends new requests down uncounted and
        // without a hook, while writes counted earlier still complete through CgIodone.
        __atomic_store_n(&CgExt.Intercept, LoadU32(buffer), __ATOMIC_RELAXED);
        return VYRE_OK;
    case CG_IOC_SET_TIMEOUT:
    case CG_IOC_GET_TIMEOUT:
        return CgTimeoutCommand(command, buffer);
    case CG_IOC_LIST_DEVICES:
        return CgListDevices(buffer, length);
    default:
        return CgRequestCommand(command, buffer);
    }
}
