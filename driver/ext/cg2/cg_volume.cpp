// Volume ids, the volume list and its order, and the devices attached to volumes.
#include <cstdio>
#include <cstring>

#include "cg.h"
#include "torv_event.h"
#include "torv_ext_shared.h"

namespace {

// Keeps CgExt.Volumes, a linked list of volumes in a fixed order, and hangs devices on each
// volume: one storage device and a chain of inquiry devices. Attaching finds the volume by its id
// text or makes it, with a sort key taken from the device that brought it in. Detaching the last
// device takes the volume off its group and the list, waits for its drain waiters and frees it.
// Locks nest in this order: the volume list's semaphore, the group's semaphore, the volume's lock.
// The find, insert and unlink steps on the list take no semaphore and rely on the caller for it.
#define CG_READ_CAPACITY 0x25
#define CG_READ_CAPACITY_TRIES 3

// INQUIRY bits that stand in for a capacity in the sort key.
#define CG_INQ_BYTE108 108
#define CG_INQ_BYTE108_BIT 0x08
#define CG_INQ_BYTE106 106
#define CG_INQ_BYTE106_BIT 0x40

// The last logical block address; false when no try answered with good status.
bool CgReadCapacity(TorvDev* device, u32* lastLba) {
    for (int attempt = 0; attempt < CG_READ_CAPACITY_TRIES; attempt++) {
        // READ CAPACITY(10) puts the last block address in the first four bytes, high byte first:
        // 00 0F FF FF becomes 0x000FFFFF. The other four bytes are not used.
        u8 data[8] = {};
        TorvSCSIRequest request;
        std::memset(&request, 0, sizeof request);
        request.Flags = TORV_SCSI_DATA_IN;
        request.CdbLength = 10;
        request.Cdb[0] = CG_READ_CAPACITY;
        request.Data = data;
        request.DataLength = sizeof data;
        TorvSCSIStatus status;
        std::memset(&status, 0, sizeof status);
        // A request that could not be sent ends the loop at once; only one that was sent and came
        // back with a bad status is tried again.
        if (!TorvSendSCSIAndWait(device, &request, &status))
            return false;
        // Good SCSI status alone is not an answer: the command must also have completed.
        if (status.CmdStatus == TORV_CMD_COMPLETED && status.ScsiStatus == 0) {
            *lastLba = static_cast<u32>(data[0]) << 24 | static_cast<u32>(data[1]) << 16 |
                       static_cast<u32>(data[2]) << 8 | data[3];
            return true;
        }
    }
    return false;
}

// The sort key of a new volume; false when its device's INQUIRY fails.
bool CgSortKey(CgDevice* dev, u32* key) {
    // A volume made without a device has nothing to ask, so it gets a fixed key.
    if (dev == nullptr) {
        *key = CG_KEY_META;
        return true;
    }
    u8 inquiry[CG_INQUIRY_LENGTH];
    if (UlkInquiry(dev->native, inquiry, nullptr) != 0)
        return false;
    // The order of the tests matters: a device with both bits set gets CG_KEY_BYTE108, and the
    // capacity is read only when neither bit is set. A failed capacity read still gives a key, so
    // it does not stop the volume from being made.
    if (inquiry[CG_INQ_BYTE108] & CG_INQ_BYTE108_BIT)
        *key = CG_KEY_BYTE108;
    else if (inquiry[CG_INQ_BYTE106] & CG_INQ_BYTE106_BIT)
        *key = CG_KEY_BYTE106;
    else if (!CgReadCapacity(dev->native, key))
        *key = CG_KEY_NO_CAPACITY;
    return true;
}

void CgInsertVolume(CgVolume* vol) {
    // Walks the links rather than the entries, so inserting at the head, in the middle or at the
    // end is the same two stores.
    CgVolume** at = &CgExt.Volumes;
    while (*at != nullptr && !CgGoesBefore(vol->volId, vol->sortKey, *at))
        at = &(*at)->next;
    vol->next = *at;
    *at = vol;
}

// Devices of kind 1 go in as the second entry, so the first one found stays first.
void CgInsertInquiryDev(CgVolume* vol, CgDevice* dev) {
    // With A and B in the chain, adding C gives A, C, B.
    if (vol->inquiryDevs == nullptr) {
        dev->next = nullptr;
        vol->inquiryDevs = dev;
    } else {
        dev->next = vol->inquiryDevs->next;
        vol->inquiryDevs->next = dev;
    }
}

// Leaves dev->next and dev->volume as they were; CgRemoveDevice clears the latter. Returns false
// when the volume does not hold the device.
bool CgUnlinkDevice(CgVolume* vol, CgDevice* dev) {
    if (vol->storageDev == dev) {
        vol->storageDev = nullptr;
        return true;
    }
    for (CgDevice** at = &vol->inquiryDevs; *at != nullptr; at = &(*at)->next) {
        if (*at == dev) {
            *at = dev->next;
            return true;
        }
    }
    return false;
}

}  // namespace

// The top four bits are moved behind the serial digits: 0x123456789ABCDEF0 splits into 2345678,
// 9ABCD, 1 and EF0, and reads "23456789ABCD1EF0".
void CgVolIdText(u64 packed, char text[CG_VOLID_LEN]) {
    std::snprintf(text, CG_VOLID_LEN, "%07lX%05lX%01X%03X", static_cast<unsigned long>((packed >> 32) & 0x0FFFFFFF),
                  static_cast<unsigned long>((packed >> 12) & 0xFFFFF), static_cast<unsigned>(packed >> 60),
                  static_cast<unsigned>(packed & 0xFFF));
}

// Copies n - 1 bytes without stopping at a zero, so the field must be that long and n at least 1.
void CgCopyText(char* out, const char* field, size_t n) {
    std::memcpy(out, field, n - 1);
    out[n - 1] = '\0';
}

// Lower-case digits are refused. An early zero fails the digit test too, so a short text is not
// read past its end.
int CgIsVolIdText(const char* text) {
    for (int i = 0; i < CG_VOLID_LEN - 1; i++) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return 0;
    }
    return text[CG_VOLID_LEN - 1] == '\0';
}

// Reads the digits after the serial as one hexadecimal number: 1, E, F, 0 add up to 0x1EF0. The
// arithmetic expects text that CgIsVolIdText would accept.
u16 CgDeviceNumber(const CgVolume* vol) {
    u32 n = 0;
    for (int i = CG_SERIAL_LEN; i < CG_VOLID_LEN - 1; i++) {
        char c = vol->volId[i];
        n = n << 4 | static_cast<u32>(c <= '9' ? c - '0' : c - 'A' + 10);
    }
    return static_cast<u16>(n);
}

int CgSameSerial(const CgVolume* a, const CgVolume* b) {
    return std::strncmp(a->volId, b->volId, CG_SERIAL_LEN) == 0;
}

// Higher serials come first, then lower sort keys, then higher ids. With equal serials, key 5 goes
// before key 9 whatever the rest of the id says.
int CgGoesBefore(const char* volId, u32 sortKey, const CgVolume* e) {
    int serial = std::strncmp(volId, e->volId, CG_SERIAL_LEN);
    if (serial != 0)
        return serial > 0;
    if (sortKey != e->sortKey)
        return sortKey < e->sortKey;
    return std::strncmp(volId, e->volId, CG_VOLID_LEN) >= 0;
}

TorvUserDevInfo* CgUserRecord(const CgDevice* dev) {
    return dev != nullptr && dev->native != nullptr ? TorvDevToTorvUserDev(dev->native) : nullptr;
}

// Null when the volume has no device at all.
CgDevice* CgShownDevice(const CgVolume* vol) {
    return vol->storageDev != nullptr ? vol->storageDev : vol->inquiryDevs;
}

CgVolume* CgFindVolume(const char* volId, int create, CgDevice* dev) {
    if (CgLogMask & CG_LOG_VOLUMES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgFindVolume volId: %.16s\n", volId);
    for (CgVolume* vol = CgExt.Volumes; vol != nullptr; vol = vol->next) {
        if (std::strncmp(vol->volId, volId, CG_VOLID_LEN) == 0)
            return vol;
    }
    if (!create)
        return nullptr;
    // The key comes before the allocation, so a failed INQUIRY leaves nothing to free.
    u32 key;
    if (!CgSortKey(dev, &key))
        return nullptr;
    // The device, group and link fields are not set here; they rely on zero-filled memory.
    auto* vol = static_cast<CgVolume*>(TorvPlatformMalloc(sizeof(CgVolume), TORV_MEM_CLASS_ZERO, CG_TAG));
    if (vol == nullptr)
        return nullptr;
    TorvInitializeLock(&vol->lock, "cgVolumeLock", CG_LOCK_RANK);
    TorvInitializeCondVar(&vol->drainCv, "cgDrainCv");
    CgCopyText(vol->volId, volId, CG_VOLID_LEN);
    vol->sortKey = key;
    // The id and key must be set by now, because the insertion compares them.
    CgInsertVolume(vol);
    return vol;
}

// The volume must already be off the list and its group, with nobody waiting on it.
void CgFreeVolume(CgVolume* vol) {
    if (CgLogMask & CG_LOG_VOLUMES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgFreeVolume vol: %p\n", static_cast<void*>(vol));
    TorvFreeCondVar(&vol->drainCv);
    TorvFreeLock(&vol->lock);
    TorvPlatformFree(vol);
}

void CgUnlinkVolume(CgVolume* vol) {
    for (CgVolume** at = &CgExt.Volumes; *at != nullptr; at = &(*at)->next) {
        if (*at == vol) {
            *at = vol->next;
            return;
        }
    }
}

void CgUnlinkMemberLocked(CgGroup* group, CgVolume* vol) {
    for (CgVolume** at = &group->pCgVolumes; *at != nullptr; at = &(*at)->nextMember) {
        if (*at == vol) {
            *at = vol->nextMember;
            break;
        }
    }
    // Cleared even when the volume was not found in the group's chain.
    vol->nextMember = nullptr;
    vol->group = nullptr;
}

// For callers that do not hold the volume's lock; CgUnlinkMemberLocked is for those that do.
void CgUnlinkMember(CgGroup* group, CgVolume* vol) {
    TorvGetLock(&vol->lock);
    CgUnlinkMemberLocked(group, vol);
    TorvPutLock(&vol->lock);
}

namespace {

// Attaches the device to its volume (made when new) under the volume list's semaphore: a native
// path as an inquiry device, the multipath volume device as the one storage device.
u32 CgAddDevice(CgDevice* dev, const char* volId, bool storage) {
    // Held from the lookup to the attachment, so two devices with one id cannot each make a
    // volume, and CgRemoveDevice cannot free the volume in between.
    TorvGetSema(&CgExt.VolumeListSema);
    CgVolume* vol = CgFindVolume(volId, 1, dev);
    u32 status = VYRE_OK;
    // The lookup may create, so null here means a failed INQUIRY or no memory.
    if (vol == nullptr) {
        status = CG_NO_SUCH_VOLUME;
    } else if (storage && vol->storageDev != nullptr) {
        status = VYRE_NOT_PERMITTED;
    } else {
        if (storage)
            vol->storageDev = dev;
        else
            CgInsertInquiryDev(vol, dev);
        dev->volume = vol;
        if (CgLogMask & CG_LOG_DEVICES)
            TorvLogMessage(VYRE_LOG_TRACE,
                           storage ? "CgAddStorageDev dev: %p ,vol: %p, volId: %s\n"
                                   : "CgAddInquiryDev dev: %p, vol: %p, volId: %s\n",
                           static_cast<void*>(dev), static_cast<void*>(vol), vol->volId);
    }
    TorvPutSema(&CgExt.VolumeListSema);
    return status;
}

}  // namespace

u32 CgAddInquiryDev(CgDevice* dev, const char* volId) { return CgAddDevice(dev, volId, false); }

u32 CgAddStorageDev(CgDevice* dev, const char* volId) { return CgAddDevice(dev, volId, true); }

void CgRemoveDevice(CgDevice* dev) {
    if (CgLogMask & CG_LOG_DEVICES)
        TorvLogMessage(VYRE_LOG_TRACE, "CgRemoveDevice dev: %p\n", static_cast<void*>(dev));
    CgVolume* vol = dev->volume;
    if (vol == nullptr)
        return;
    TorvGetSema(&CgExt.VolumeListSema);
    // Kept in a local because CgUnlinkMember clears vol->group, and the semaphore still has to be
    // released afterwards.
    CgGroup* group = vol->group;
    if (group != nullptr)
        TorvGetSema(&group->sema);
    CgUnlinkDevice(vol, dev);
    dev->volume = nullptr;
    bool last = vol->storageDev == nullptr && vol->inquiryDevs == nullptr;
    if (last) {
        if (group != nullptr)
            CgUnlinkMember(group, vol);
        CgUnlinkVolume(vol);
    }
    // Released before the wait below, so the group is not held up while this thread sleeps.
    if (group != nullptr)
        TorvPutSema(&group->sema);
    if (last) {
        // A command waiting for the volume's writes still holds it; it lets go once woken.
        TorvGetLock(&vol->lock);
        // The count is tested again after each wake-up, as one wake-up need not mean that the last
        // waiter has left.
        while (vol->drainWaiters != 0)
            TorvSleep(&vol->drainCv, &vol->lock);
        // CgFreeVolume destroys this lock, so it must be let go first.
        TorvPutLock(&vol->lock);
        CgFreeVolume(vol);
    }
    TorvPutSema(&CgExt.VolumeListSema);
}
