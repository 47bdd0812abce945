// The consistency-group extension: its registration record, the group, volume and device records
// and their lists, the per-request area of intercepted writes, and the routines of the
// administration, the commands and the suspend engine.
//
// Order of taking: "CgListSema", then "CgVolumeListSema", then a group's semaphore, then a
// volume's "cgVolumeLock"; "CgRetryListLock" is taken alone.
#pragma once

#include "cg2_iocmd.h"
#include "torv.h"
#include "torv_win.h"

#define CG_NAME "Cg"
#define CG_LOWER_NAME "cg"
#define CG_TIRP_PRIVATE_SIZE 48
#define CG_LOCK_RANK 7
#define CG_TAG TORV_TAG('C', 'g', 'D', 'v')
#define CG_INQUIRY_LENGTH 255
#define CG_SERIAL_LEN 12
#define CG_DEFAULT_TIMEOUT 30
#define CG_MAX_RUNS 32u

// Sort keys of volumes without a capacity.
enum : u32 {
    CG_KEY_NO_CAPACITY = 0xFFFFFF00,  // -256: READ CAPACITY failed
    CG_KEY_BYTE106 = 0xFFFFFFEE,      // -18
    CG_KEY_BYTE108 = 0xFFFFFFF0,      // -16
    CG_KEY_META = 0xFFFFFFFE,         // -2: no device on this host
};

// Replication state decided for one suspend.
enum : int {
    CG_STATE_COMPLETE = 1,   // the writes complete as they ended
    CG_STATE_ACTIVE = 2,     // links active: re-send, and hold again on failure
    CG_STATE_SUSPENDED = 3,  // links suspended: re-send once, finally
};

// Suspend actions of the array.
enum : u32 {
    CG_ACTION_OFFLINE_PENDING = 2,
    CG_ACTION_OFFLINE = 3,
};

// CgLogMask bits.
enum : u32 {
    CG_LOG_DEVICES = 0x02,
    CG_LOG_COMMANDS = 0x04,
    CG_LOG_RUNS = 0x08,
    CG_LOG_GROUPS = 0x10,
    CG_LOG_TIMEOUTS = 0x20,
    CG_LOG_VOLUMES = 0x40,
    CG_LOG_FIND = 0x80,
};

// Event bits raised with VyreLogEvent.
enum : u32 {
    CG_EVT_OFFLINE_PENDING_FAILED = 0x100,
    CG_EVT_OFFLINE_FAILED = 0x200,
    CG_EVT_NO_STATE = 0x400,
    CG_EVT_TEXT = 0x800,
    CG_EVT_SUSPENDED = 0x1000,
    CG_EVT_8133_WRITE_FAILED = 0x2000,
    CG_EVT_8133_READ_FAILED = 0x4000,
    CG_EVT_STATE_WRITE_FAILED = 0x8000,
    CG_EVT_STATE_READ_FAILED = 0x10000,
    CG_EVT_TEXT2 = 0x20000,
    CG_EVT_DUPLICATE_META = 0x40000,
    CG_EVT_NO_PATH_TO_META = 0x80000,
    CG_EVT_SYSCALLS_FAILED = 0x100000,
    CG_EVT_OUT_OF_TIME = 0x200000,
    CG_EVT_RECOGNIZE = 0x400000,
};

struct CgVolume;
struct CgGroup;

struct CgDevice {
    CgDevice* next;         // next inquiry device of the volume
    CgVolume* volume;
    u32 outstandingWrites;  // intercepted writes not yet completed (volume lock)
    u32 draining;           // 1 once removal began: no new write is counted (volume lock)
    TorvDev* native;        // the claimed device
    TorvDev* cgDev;         // the device made over it
};

struct CgVolume {
    CgVolume* next;
    CgGroup* group;         // changed under the group's semaphore and the volume's lock
    CgVolume* nextMember;
    CgDevice* storageDev;   // the one id kind-2 device
    CgDevice* inquiryDevs;  // id kind-1 devices
    char volId[CG_VOLID_LEN];
    u32 sortKey;
    u32 isMeta;
    u32 drainWaiters;       // threads waiting on drainCv; the volume is not freed while any waits
    TorvCondVar drainCv;
    TorvLock lock;          // "cgVolumeLock"
};

struct CgGroup {
    CgGroup* next;
    CgVolume* pCgVolumes;   // members by volId ascending
    char name[CG_NAME_LEN];
    u64 splitStart;         // seconds; stamped under "CgRetryListLock" or "CgListSema"
    i32 timeout;            // seconds for a suspend; 0 or less: no limit
    i32 policy;             // 0 re-send and hold again, 1 complete as failed
    TorvSema sema;          // "vyre"
    TorvQueue heldWrites;   // under "CgRetryListLock"
};

// The per-request area of every request on a Cg device.
struct CgTirp {
    CgDevice* device;
    u32 isWrite;
    u32 redispatch;
    u32 final;
    u32 pad;
    Tirp* tirp;
    TorvQueueLink link;
};
static_assert(sizeof(CgTirp) == CG_TIRP_PRIVATE_SIZE);
static_assert(offsetof(CgTirp, isWrite) == 8);
static_assert(offsetof(CgTirp, redispatch) == 12);
static_assert(offsetof(CgTirp, final) == 16);
static_assert(offsetof(CgTirp, tirp) == 24);
static_assert(offsetof(CgTirp, link) == 32);

struct CgState {
    u32 Started;
    u32 Registered;
    DRIVER_OBJECT* DriverObject;
    CgGroup* Groups;          // "CgListSema"
    CgVolume* Volumes;        // "CgVolumeListSema"
    TorvSema ListSema;
    TorvSema VolumeListSema;
    TorvLock RetryListLock;
    TorvDaemon Daemon;
    u32 Intercept;            // the write-interception switch (atomic)
};
extern CgState CgExt;
extern u32 CgLogMask;
extern ::TorvExtension CgExtension;

// Registration slots.
int CgInit(void);
void CgFini(void);
TorvDev* CgRecognize(TorvDev* native);
TorvDev* CgUnrecognize(TorvDev* native);
u32 CgIocmd(u32 command, void* data, u32 length);
void CgDispatch(TorvDev* device, Tirp* request);
int CgIodone(Tirp* request);

// Volume ids and texts.
void CgVolIdText(u64 packed, char text[CG_VOLID_LEN]);
// Copies a text field of n bytes that need not end in a NUL into out[n], which always does.
void CgCopyText(char* out, const char* field, size_t n);
// 1 for 16 upper-case hexadecimal digits.
int CgIsVolIdText(const char* text);
u16 CgDeviceNumber(const CgVolume* vol);
int CgSameSerial(const CgVolume* a, const CgVolume* b);
// 1 when a new volume goes before E on the volume list.
int CgGoesBefore(const char* volId, u32 sortKey, const CgVolume* e);

// The volume list and the devices (the caller holds "CgVolumeListSema" unless said otherwise).
CgVolume* CgFindVolume(const char* volId, int create, CgDevice* dev);
u32 CgAddInquiryDev(CgDevice* dev, const char* volId);  // takes the list semaphore
u32 CgAddStorageDev(CgDevice* dev, const char* volId);  // takes the list semaphore
void CgRemoveDevice(CgDevice* dev);                     // takes the list semaphore
void CgUnlinkVolume(CgVolume* vol);                     // off the volume list; list semaphore held
void CgFreeVolume(CgVolume* vol);
void CgUnlinkMember(CgGroup* group, CgVolume* vol);     // group semaphore held
void CgUnlinkMemberLocked(CgGroup* group, CgVolume* vol);  // and the volume's lock
// The user-visible record of a device's base device, or NULL.
TorvUserDevInfo* CgUserRecord(const CgDevice* dev);
// The device a volume shows: its storage device, else its first inquiry device.
CgDevice* CgShownDevice(const CgVolume* vol);

// Administration.
CgGroup* CgFind(const char* name);  // "CgListSema" held
u32 CgCreate(const char* name);
u32 CgDelete(const char* name, u32 flags);
u32 CgAddVolume(const char* name, const char* volId);
u32 CgRemoveVolume(const char* volId);
u32 CgAddMeta(const char* name, const char* volId);
u32 CgSetTimeout(const char* name, i32 timeout, i32 policy);
u32 CgGetTimeout(const char* name, i32* timeout, i32* policy);

// The suspend engine.
u64 CgNowSeconds(void);
int CgOverTime(const CgGroup* group);
void CgStampSplit(CgGroup* group);
void CgCallout(CgTirp* first, int* state);
int CgGetCgState(CgVolume* vol, int* state);
int CgBumpState(CgGroup* group, u32 action);
int CgSplit(CgGroup* group);
void CgReleaseHeldWrites(void* arg);

// Events with the group name as their one insertion string.
void CgGroupEvent(u32 level, u32 bit, const CgGroup* group, const char* format);
// 1 for a host request that writes: IRP_MJ_WRITE or a SCSI WRITE(6), (10) or (16).
int CgIsWriteRequest(void* hostRequest);
