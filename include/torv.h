// The interface between VyreBase and its extension drivers: the registration record, request
// packets, devices and ids, and the identity helpers of the high-end array family.
#pragma once

#include "torv_event.h"
#include "torv_prim.h"
#include "ulk_macros.h"
#include "ulk_types.h"
#include "vyre_types.h"

struct Tirp;

// ---- Registration ---------------------------------------------------------------------------
enum : u32 {
    TORV_EXT_MULTIPATH = 0,
    TORV_EXT_VARX = 1,
    TORV_EXT_CG = 2,
    TORV_EXT_JW = 3,
};

struct TorvExtension {
    u32 Zero;                                              // 0
    char Name[16];                                         // 4
    char LowerName[32];                                    // 20
    u32 Kind;                                              // 52
    int (*Init)(void);                                     // 56
    TorvDev* (*Recognize)(TorvDev* native);                // 64
    TorvDev* (*Unrecognize)(TorvDev* native);              // 72
    TorvDev* (*ConfigDeviceId)(UlkDeviceInfo* info);       // 80
    TorvDev* (*UnconfigDeviceId)(UlkDeviceInfo* info);     // 88
    u32 (*Iocmd)(u32 command, void* data, u32 length);     // 96
    void (*Dispatch)(TorvDev* device, Tirp* request);      // 104
    void (*Fini)(void);                                    // 112
    u64 TirpPrivateSize;                                   // 120
    u64 Reserved;                                          // 128
    u32 LogLevelLimit;                                     // 136
    u64 LogEventMask;                                      // 144
};
static_assert(offsetof(TorvExtension, Name) == 4);
static_assert(offsetof(TorvExtension, LowerName) == 20);
static_assert(offsetof(TorvExtension, Kind) == 52);
static_assert(offsetof(TorvExtension, Init) == 56);
static_assert(offsetof(TorvExtension, Recognize) == 64);
static_assert(offsetof(TorvExtension, Unrecognize) == 72);
static_assert(offsetof(TorvExtension, ConfigDeviceId) == 80);
static_assert(offsetof(TorvExtension, UnconfigDeviceId) == 88);
static_assert(offsetof(TorvExtension, Iocmd) == 96);
static_assert(offsetof(TorvExtension, Dispatch) == 104);
static_assert(offsetof(TorvExtension, Fini) == 112);
static_assert(offsetof(TorvExtension, TirpPrivateSize) == 120);
static_assert(offsetof(TorvExtension, Reserved) == 128);
static_assert(offsetof(TorvExtension, LogLevelLimit) == 136);
static_assert(offsetof(TorvExtension, LogEventMask) == 144);
static_assert(sizeof(TorvExtension) == 152);

// 0 registered; nonzero when the record is malformed or its name is already registered.
int TorvRegisterExtension(TorvExtension* extension);

// ---- Internal SCSI commands -----------------------------------------------------------------
enum : u32 {
    TORV_SCSI_DATA_IN = 0x1,
    TORV_SCSI_DATA_OUT = 0x2,
    TORV_SCSI_CALLER_CDB = 0x4,     // a command the caller built itself
    TORV_SCSI_TIMEOUT_VALID = 0x8,  // Timeout holds seconds; otherwise the default applies
};

struct TorvSCSIRequest {
    u32 Flags;       // 0
    u32 CdbLength;   // 4
    u8 Cdb[16];      // 8
    void* Data;      // 24
    u32 DataLength;  // 32
    u32 Timeout;     // 36: seconds
    u64 Reserved;    // 40
};
static_assert(sizeof(TorvSCSIRequest) == 48);
static_assert(offsetof(TorvSCSIRequest, Cdb) == 8);
static_assert(offsetof(TorvSCSIRequest, Data) == 24);
static_assert(offsetof(TorvSCSIRequest, DataLength) == 32);
static_assert(offsetof(TorvSCSIRequest, Timeout) == 36);

// Command statuses: how far a command got.
enum : u32 {
    TORV_CMD_COMPLETED = 0,       // the target answered; ScsiStatus says how
    TORV_CMD_NOT_SENT = 1,        // the device is gone or the command was not sent
    TORV_CMD_TIMEOUT = 2,         // no answer within the command time-out
    TORV_CMD_TRANSPORT_FAILED = 3,
};

#define TORV_SENSE_SIZE 260
struct TorvSCSIStatus {
    u32 CmdStatus;          // 0
    u32 ScsiStatus;         // 4
    u32 BytesTransferred;   // 8
    u32 SenseLength;        // 12
    u8 Sense[TORV_SENSE_SIZE]; // 16
};
static_assert(sizeof(TorvSCSIStatus) == 276);
static_assert(offsetof(TorvSCSIStatus, ScsiStatus) == 4);
static_assert(offsetof(TorvSCSIStatus, BytesTransferred) == 8);
static_assert(offsetof(TorvSCSIStatus, SenseLength) == 12);
static_assert(offsetof(TorvSCSIStatus, Sense) == 16);

#define TORV_DEFAULT_CMD_TIMEOUT_SECONDS 30

// ---- Requests -------------------------------------------------------------------------------
enum : u32 {
    TIRP_KIND_HOST = 0,     // a host request (IRP), or an internal SCSI request with its SRB
    TIRP_KIND_BASE1 = 1,    // base-internal kinds; extensions succeed them untouched
    TIRP_KIND_BASE2 = 2,
    TIRP_KIND_CONTROL = 3,  // a control request for every path
};

// One frame per layer that holds the request.
struct TirpExtFrame {
    int (*Done)(Tirp* request);  // 0: 1 = finished, complete upward; 0 = kept
    TorvDev* Device;             // 8: the device this layer received the request on
    void* Private;               // 16: TirpPrivateSize bytes of the holding extension
};
static_assert(sizeof(TirpExtFrame) == 24);

#define TIRP_MAX_FRAMES 8
#define TIRP_SAVED_RESULT_SIZE 64

struct Tirp {
    u32 Kind;                                  // 0
    u32 CurrentFrame;                          // 4: index of the holding layer's frame
    TorvQueueLink QueueLink;                   // 8: free for the holding extension's queues
    TorvDaemonEntry DaemonEntry;               // 24: free for the holding extension's daemons
    void* HostRequest;                         // 64: the IRP this request stands for
    u8 SavedResult[TIRP_SAVED_RESULT_SIZE];    // 72
    TorvSema* SyncSema;                        // 136: set when a synchronous sender waits
    i32 Status;                                // 144: outcome, an NTSTATUS
    u32 OutcomeSet;                            // 148: 1 once an outcome is set
    u64 Information;                           // 152: bytes transferred
    u32 FrameCount;                            // 160
    u32 Flags;                                 // 164
    TirpExtFrame Frames[TIRP_MAX_FRAMES];      // 168
    void* BasePrivate;                         // 360
};
static_assert(offsetof(Tirp, QueueLink) == 8);
static_assert(offsetof(Tirp, DaemonEntry) == 24);
static_assert(offsetof(Tirp, HostRequest) == 64);
static_assert(offsetof(Tirp, SavedResult) == 72);
static_assert(offsetof(Tirp, SyncSema) == 136);
static_assert(offsetof(Tirp, Status) == 144);
static_assert(offsetof(Tirp, Frames) == 168);
static_assert(sizeof(Tirp) == 368);

// The frame of the layer that holds the request now.
static inline TirpExtFrame* TorvTirpFrame(Tirp* request) { return &request->Frames[request->CurrentFrame]; }
static inline void* TorvTirpPrivate(Tirp* request) { return TorvTirpFrame(request)->Private; }

// Sends the request to the layer below device (the device's owner, or the target of a native
// device). With a Done set in the caller's frame it returns at once; without, it returns with
// the outcome set.
void TorvDispatch(TorvDev* device, Tirp* request);
// Gives a finished request back to the layer above (the caller's Done was not used).
void TorvIodone(Tirp* request);
void TorvSucceedTirp(Tirp* request);
void TorvFailTirp(Tirp* request);
int TorvTirpSucceeded(Tirp* request);
// 1 for IRP_MJ_READ/WRITE and SCSI READ/WRITE(6, 10, 16).
int TorvTirpIsRw(Tirp* request);
// Copies the outcome of an internal request (status, SRB and SCSI status, sense) to a host one.
void TorvPlatformTransferStatus(Tirp* host, Tirp* internal);

// Internal SCSI requests: kind 0 with a synthetic SRB, sent without Done.
Tirp* TorvCreateSCSITirp(TorvDev* device, const TorvSCSIRequest* request);
void TorvGetSCSIStatus(Tirp* request, TorvSCSIStatus* status);
void TorvDestroySCSITirp(Tirp* request);
// Internal reads (read 1) and writes (read 0) of blockCount blocks at lba, length bytes at buffer;
// with sync 1 every send of it is synchronous, even with a Done set.
Tirp* TorvCreateRwTirp(TorvDev* device, u64 lba, void* buffer, u32 length, u32 read, u32 sync, u32 blockCount);
void TorvDestroyRwTirp(Tirp* request);

// ---- Devices and ids ------------------------------------------------------------------------
int UlkStartDevice(TorvDev* native);   // 0 started
void UlkStopDevice(TorvDev* native);
// Standard INQUIRY of 255 bytes; 0 success. status may be NULL.
int UlkInquiry(TorvDev* device, u8* data, TorvSCSIStatus* status);

TorvDev* TorvCreateDevice(UlkDeviceInfo* info, TorvExtension* owner);
void TorvDestroyDevice(TorvDev* device);
// The device when it is exported (what Recognize and ConfigDeviceId answer to claim); NULL when
// it cannot be exported.
TorvDev* TorvExportDevice(TorvDev* device);
// NULL on success; the busy device while requests that arrived on it are unfinished.
TorvDev* TorvUnexportDevice(TorvDev* device);

TorvUserDevInfo* TorvDevToTorvUserDev(TorvDev* device);
// The Dev value of the user device number, 0 for an unknown number.
u64 TorvUserDevToTorvDev(u32 userDev);

UlkDeviceInfo* UlkDeviceIdOpen(const UlkDeviceId* id);
TorvDev* UlkConfigDeviceId(UlkDeviceInfo* info);
void UlkDeviceIdClose(UlkDeviceInfo* info);

UlkDeviceGroup UlkCreateDeviceGroup(void);
void UlkDestroyDeviceGroup(UlkDeviceGroup group);
void UlkAddDeviceToGroup(UlkDeviceGroup group, TorvDev* device);
void UlkRemoveDeviceFromGroup(UlkDeviceGroup group, TorvDev* device);

// ---- Identity of the high-end array family (from standard INQUIRY data) ---------------------
// 0 and the volume id when the data carries one, nonzero otherwise.
int VyreGetCorvVolId(const u8* inquiry, u64* volId);
// 1 when the data carries a volume id (and stores it when volId is not NULL), 0 otherwise.
int TorvGetCorvVolId(const u8* inquiry, u64* volId);
// The 16-byte array serial text.
void TorvRetrieveCorvQXRN(const u8* inquiry, u8 serial[16]);
// The device identity of the 255 bytes of INQUIRY data into out (all zero when there is none);
// 0 decoded, 1 not the array's or without a volume id. The two words select nothing; callers
// pass 0.
int TorvRetrieveCorvDeviceIdInfo(const u8* inquiry, u32 reserved1, u32 reserved2, TorvCorvDeviceIdInfo* out);
// 1 for the array's configuration-database LUN.
int UlkIsVcmDbDevice(const u8* inquiry);
// Texts of a target and a LUN id; out holds at least 24 characters.
const char* VyreGetTgtIdStr(u64 target, char* out);
const char* VyreGetLunIdStr(u64 lun, char* out);
