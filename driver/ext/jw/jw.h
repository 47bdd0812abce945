// The NAS-disk protection extension: its registration record, its state and its disk object,
// and the steps its files share.
#pragma once

#include "nt/nt_irp.h"
#include "torv.h"
#include "torv_win.h"

#define JW_NAME "JW"
#define JW_LOCK_RANK 9
#define JW_TIRP_PRIVATE_SIZE 168
#define JW_TAG TORV_TAG('J', 'w', 'D', 'v')

// Tunables read at driver entry.
#define JW_DEFAULT_LOG_MASK 0u
#define JW_DEFAULT_CONFIG_SECTOR 128u  // the sector at last LBA - this + 1

// JwLogMask bits: each gates one level-4 trace.
enum : u32 {
    JW_LOG_UNRECOGNIZE = 0x1,
    JW_LOG_BAD_COMMAND = 0x2,
    JW_LOG_REFUSED = 0x4,
    JW_LOG_COMMAND = 0x8,
};

enum : u32 {
    JW_SECTOR_READ = 1,
    JW_SECTOR_UNREADABLE = 2,
};

// One claimed disk; zero-filled when made.
struct JwDevice {
    TorvLock jwDeviceLock;
    TorvDev* BaseDevice;      // the device claimed
    TorvDev* ExportedDevice;  // made over it and exported
    u32 DenyCreate;           // 1: fail requests of that kind while protection is on
    u32 DenyRead;
    u32 DenyWrite;
    u32 DeviceControlFilter;  // 1: device controls pass only by the allow list
    u32 SectorStatus;         // JW_SECTOR_*
    u32 Protected;            // 1: the configuration sector carries the signature
};

// The private area of a request on a JW device.
struct JwTirpPrivate {
    JwDevice* Device;
    u32 Verdict;  // 0 pass, nonzero fail
};
static_assert(sizeof(JwTirpPrivate) <= JW_TIRP_PRIVATE_SIZE);

// The configuration sector of a NAS disk, as read (integers big-endian; only the signature is
// interpreted).
#define JW_SIGNATURE_LENGTH 12
struct JwConfigSector {
    u8 Header0[4];    // 0
    u8 Header4[2];    // 4
    u8 Header6[2];    // 6
    u8 Header8[4];    // 8
    u8 Header12[4];   // 12
    u8 Header16[4];   // 16
    char Signature[JW_SIGNATURE_LENGTH];  // 20: "QEL Brantor" and its zero
    u8 Data32[8];     // 32
    u8 Data40[464];   // 40
    u8 Trailer[4];    // 504
    u8 Unread[4];     // 508
};
static_assert(sizeof(JwConfigSector) == 512);
static_assert(offsetof(JwConfigSector, Header4) == 4);
static_assert(offsetof(JwConfigSector, Header6) == 6);
static_assert(offsetof(JwConfigSector, Header8) == 8);
static_assert(offsetof(JwConfigSector, Header12) == 12);
static_assert(offsetof(JwConfigSector, Header16) == 16);
static_assert(offsetof(JwConfigSector, Signature) == 20);
static_assert(offsetof(JwConfigSector, Data32) == 32);
static_assert(offsetof(JwConfigSector, Data40) == 40);
static_assert(offsetof(JwConfigSector, Trailer) == 504);

extern const char JwSignature[JW_SIGNATURE_LENGTH];

struct JwState {
    u32 ProtectionOn;  // read by dispatch without a lock: only whole 32-bit stores change it
    u32 Started;
    u32 DeviceCount;   // under JwLock
    TorvLock JwLock;
};
extern JwState JwExt;
extern u32 JwLogMask;
extern u32 BrantorConfigSector;
extern ::TorvExtension JwExtension;

static inline u32 JwProtectionOn(void) { return __atomic_load_n(&JwExt.ProtectionOn, __ATOMIC_RELAXED); }

int JwInit(void);
void JwFini(void);
TorvDev* JwRecognize(TorvDev* native);
TorvDev* JwUnrecognize(TorvDev* native);
u32 JwIocmd(u32 command, void* data, u32 length);
void JwDispatch(TorvDev* device, Tirp* request);
int JwDone(Tirp* request);

// The sector the protection reads: JW_SECTOR_READ with the sector, or JW_SECTOR_UNREADABLE.
u32 JwReadConfigSector(TorvDev* device, JwConfigSector* sector);
// The verdict on a request for a disk: 0 pass, 1 fail (and the SRB marked for the class driver).
u32 JwCheckRequest(const JwDevice* device, IRP* irp);
