// Records of the multipath management commands, shared by the multipath extensions and the
// management library. Wire formats: little-endian, offsets and sizes binding.
#pragma once

#include "ulk_types.h"

// Command numbers of the multipath command set.
enum : u32 {
    MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE = 1,
    MP_IOCMD_GET_VOL_INFO_FROM_PATH = 2,
    MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID = 3,
    MP_IOCMD_GET_PATH_INFO = 4,
    MP_IOCMD_SET_VOL_MODE = 5,
    MP_IOCMD_SET_PATH_MODE = 6,
    MP_IOCMD_GET_VOL_INFO = 7,
    MP_IOCMD_RESTORE_PATH = 8,
    MP_IOCMD_RESURRECT_VOL = 11,
    MP_IOCMD_GET_EXT_MODE = 12,
    MP_IOCMD_SET_EXT_MODE = 13,
    MP_IOCMD_DIRECTED_IO = 15,
    MP_IOCMD_TRACE_DUMP = 17,
    MP_IOCMD_ADD_PATH = 20,
    MP_IOCMD_REMOVE_PATH = 21,
    MP_IOCMD_FORWARD = 22,
    MP_IOCMD_WAIT_CONFIG_CHANGE = 41,
    MP_IOCMD_SIGNAL_CONFIG_CHANGE = 42,
    MP_IOCMD_GET_PORT_LIMIT = 50,
    MP_IOCMD_SET_PORT_LIMIT = 51,
    MP_IOCMD_GET_LOG_MASK = 72,
    MP_IOCMD_SET_LOG_MASK = 73,
};
// Answer of command 1 for an instance number never created.
#define MP_IOCMD_INSTANCE_TOO_BIG 3u
// Answer of command 20 when the path cannot be added.
#define MP_IOCMD_ADD_PATH_FAILED 3u

// Load-balancing policies of MpVolMode.policy.
enum : u32 {
    MP_POLICY_ADAPTIVE = 0,
    MP_POLICY_LEAST_REQUESTS = 1,
    MP_POLICY_LEAST_BLOCKS = 2,
    MP_POLICY_ROUND_ROBIN = 3,
    MP_POLICY_ARRIVAL_FIRST = 4,
    MP_POLICY_LAST_PATH_FIRST = 5,
    MP_POLICY_ARRIVAL_ONLY = 6,
    MP_POLICY_ACTIVE_PAIR = 7,
    MP_POLICY_8 = 8,
    MP_POLICY_COUNT = 9,
};

// MpVolMode.logFlags bits.
enum : u32 {
    MP_VOL_LOG_ERROR = 0x1,
    MP_VOL_LOG_WARN = 0x2,
    MP_VOL_LOG_INFO = 0x4,
};

// The volume mode block (command 5 at offset 64; MpVolInfo at offset 68).
struct MpVolMode {
    u32 KVOZQIE;        // 0: 0/1, kept and reported
    u32 NAIAPD;         // 4: 0/1, fail at once when all paths are known dead
    u32 APDENZQI;       // 8: 0/1, kept and reported
    u32 policy;         // 12: MP_POLICY_*
    u32 reserved16;     // 16: stays 0
    u32 priority;       // 20: weight of each request in the bus load, 0-1000
    u32 flag24;         // 24: 0/1, kept and reported
    u32 logFlags;       // 28: MP_VOL_LOG_*
    u8 reserved32[32];  // 32: zero
};
static_assert(sizeof(MpVolMode) == 64);
static_assert(offsetof(MpVolMode, NAIAPD) == 4);
static_assert(offsetof(MpVolMode, APDENZQI) == 8);
static_assert(offsetof(MpVolMode, policy) == 12);
static_assert(offsetof(MpVolMode, reserved16) == 16);
static_assert(offsetof(MpVolMode, priority) == 20);
static_assert(offsetof(MpVolMode, flag24) == 24);
static_assert(offsetof(MpVolMode, logFlags) == 28);
static_assert(offsetof(MpVolMode, reserved32) == 32);

// The extension mode (commands 12 and 13): the extension-wide settings of the multipath core.
// Flags hold 0/1; intervals are seconds.
#define MP_EXT_MODE_LAM_NAME_LEN 64
struct MpExtMode {
    u32 reserveKey;                       // 0: current reservation key (Mpaa: host-id word)
    char lamName[MP_EXT_MODE_LAM_NAME_LEN]; // 4: Mpaa: array-module name, or "all"
    u32 lamApply;                         // 68: Mpaa: 1 = apply offset 100 to the named module(s)
    u32 skipFirstTest;                    // 72: do not test a new path of a volume already exported
    u32 newPathsNotDeferred;              // 76: new paths start not deferred
    u32 proactiveDeathOff;                // 80: <Ext>DisableProactiveDeath
    u32 freeIdleVolumes;                  // 84: free a volume object when its last path goes
    u32 periodicInterval;                 // 88: 1-2000
    u32 unused92;                         // 92: written 0 by command 12
    u32 deferredRetestInterval;           // 96: 0-1000000
    u32 noDeadPathTests;                  // 100
    u32 deadRetestInterval;               // 104: 0-1000000
    u32 noLivePathTests;                  // 108
    u32 liveRetestInterval;               // 112: 0-1000000
    u32 tagPinningOff;                    // 116: WRITE/READ BUFFER chain tags off (Mp)
    i32 stickyCoefficient;                // 120: MpStickyCoefficient
    i32 defaultPolicy;                    // 124: policy of new volumes, below 9
    u32 reserved128[2];                   // 128: zero
    u8 reserved136[12];                   // 136: zero
};
static_assert(sizeof(MpExtMode) == 148);
static_assert(offsetof(MpExtMode, lamName) == 4);
static_assert(offsetof(MpExtMode, lamApply) == 68);
static_assert(offsetof(MpExtMode, skipFirstTest) == 72);
static_assert(offsetof(MpExtMode, newPathsNotDeferred) == 76);
static_assert(offsetof(MpExtMode, proactiveDeathOff) == 80);
static_assert(offsetof(MpExtMode, freeIdleVolumes) == 84);
static_assert(offsetof(MpExtMode, periodicInterval) == 88);
static_assert(offsetof(MpExtMode, unused92) == 92);
static_assert(offsetof(MpExtMode, deferredRetestInterval) == 96);
static_assert(offsetof(MpExtMode, noDeadPathTests) == 100);
static_assert(offsetof(MpExtMode, deadRetestInterval) == 104);
static_assert(offsetof(MpExtMode, noLivePathTests) == 108);
static_assert(offsetof(MpExtMode, liveRetestInterval) == 112);
static_assert(offsetof(MpExtMode, tagPinningOff) == 116);
static_assert(offsetof(MpExtMode, stickyCoefficient) == 120);
static_assert(offsetof(MpExtMode, defaultPolicy) == 124);
static_assert(offsetof(MpExtMode, reserved128) == 128);
static_assert(offsetof(MpExtMode, reserved136) == 136);

// ---- Volume and path information (commands 1, 2, 3, 4 and 7) --------------------------------
#define MP_IOCMD_MAX_PATHS 64
#define MP_IOCMD_INQUIRY_SIZE 256
#define MP_IOCMD_CORV_ID_INFO_SIZE 72
#define MP_IOCMD_NO_USER_DEV 0xFFFFFFFFu

// One path as commands 2, 3, 4 and 7 report it. Fields marked "not written" keep what the
// sender put there.
struct MpPathInfo {
    UlkDeviceId deviceId;                  // 0: the native path's id (kind 1)
    u8 addInquiry[255];                    // 64: INQUIRY data at addition, renewed by good tests
    u8 unused319;                          // 319: not written
    UlkDeviceId volDeviceId;               // 320: the volume's device id
    u32 model;                             // 384: Mp: INQUIRY byte 108 at addition
    u32 director;                          // 388: Mp: INQUIRY byte 122 at addition
    u32 portByte;                          // 392: Mp: INQUIRY byte 123 at addition
    u32 index;                             // 396: 0-63
    u32 standby;                           // 400
    u32 active;                            // 404: in the active pair (Mp), else 0
    u32 zero408[4];                        // 408: zero
    u32 seenAlive;                         // 424
    u32 dead;                              // 428
    u32 deadCount;                         // 432
    u32 bCurrentInfoValid;                 // 436
    u8 inquiry[MP_IOCMD_INQUIRY_SIZE];     // 440: INQUIRY data of the last good test (Mp: 255 bytes)
    u32 inquiryWord108;                    // 696: Mp
    u32 inquiry122;                        // 700: Mp
    u32 inquiry123;                        // 704: Mp
    u32 unused708;                         // 708: not written
    u64 timeMs;                            // 712: time of filling, milliseconds
    u32 arrivalCounter;                    // 720: the device's arrival counter (plus the volume device's arrivals)
    u32 outstanding;                       // 724
    u32 arrivalsDone;                      // 728
    u32 pathDone;                          // 732
    u32 arrivalBlocks;                     // 736
    u32 pathBlocks;                        // 740
    u32 reservationConflict;               // 744: Mpaa; not written by Mp
    u32 lastTestResult;                    // 748
    u32 userDev;                           // 752: in (command 4) and out; MP_IOCMD_NO_USER_DEV without a device
    u32 bus;                               // 756
    u64 target;                            // 760
    u64 lun;                               // 768
    TorvCorvDeviceIdInfo addIdentity;      // 776: Mp: device identity of addInquiry
    TorvCorvDeviceIdInfo identity;         // 848: Mp: device identity of inquiry
};
static_assert(sizeof(MpPathInfo) == 920);
static_assert(offsetof(MpPathInfo, addInquiry) == 64);
static_assert(offsetof(MpPathInfo, volDeviceId) == 320);
static_assert(offsetof(MpPathInfo, model) == 384);
static_assert(offsetof(MpPathInfo, index) == 396);
static_assert(offsetof(MpPathInfo, active) == 404);
static_assert(offsetof(MpPathInfo, zero408) == 408);
static_assert(offsetof(MpPathInfo, seenAlive) == 424);
static_assert(offsetof(MpPathInfo, bCurrentInfoValid) == 436);
static_assert(offsetof(MpPathInfo, inquiry) == 440);
static_assert(offsetof(MpPathInfo, inquiryWord108) == 696);
static_assert(offsetof(MpPathInfo, inquiry123) == 704);
static_assert(offsetof(MpPathInfo, timeMs) == 712);
static_assert(offsetof(MpPathInfo, arrivalCounter) == 720);
static_assert(offsetof(MpPathInfo, pathBlocks) == 740);
static_assert(offsetof(MpPathInfo, reservationConflict) == 744);
static_assert(offsetof(MpPathInfo, lastTestResult) == 748);
static_assert(offsetof(MpPathInfo, userDev) == 752);
static_assert(offsetof(MpPathInfo, bus) == 756);
static_assert(offsetof(MpPathInfo, target) == 760);
static_assert(offsetof(MpPathInfo, lun) == 768);
static_assert(sizeof(TorvCorvDeviceIdInfo) == MP_IOCMD_CORV_ID_INFO_SIZE);
static_assert(offsetof(MpPathInfo, addIdentity) == 776);
static_assert(offsetof(MpPathInfo, identity) == 848);

// One volume with its placed paths (commands 1, 2, 3 and 7).
struct MpVolInfo {
    UlkDeviceId deviceId;                  // 0
    u32 notReady;                          // 64
    MpVolMode mode;                        // 68
    u32 unused132;                         // 132: not written
    u32 pathCount;                         // 136: records in paths
    u32 unused140;                         // 140: not written
    u64 timeMs;                            // 144: time of filling, milliseconds
    u32 userDev;                           // 152: the exported device's; in for command 7
    u32 unused156;                         // 156: not written
    UlkDeviceId volDeviceId;               // 160: the volume's device id again
    u32 unused224;                         // 224: not written
    u8 zero228[28];                        // 228: zero (command 7: must come in zero)
    MpPathInfo paths[MP_IOCMD_MAX_PATHS];  // 256
};
static_assert(sizeof(MpVolInfo) == 59136);
static_assert(offsetof(MpVolInfo, notReady) == 64);
static_assert(offsetof(MpVolInfo, mode) == 68);
static_assert(offsetof(MpVolInfo, pathCount) == 136);
static_assert(offsetof(MpVolInfo, timeMs) == 144);
static_assert(offsetof(MpVolInfo, userDev) == 152);
static_assert(offsetof(MpVolInfo, volDeviceId) == 160);
static_assert(offsetof(MpVolInfo, zero228) == 228);
static_assert(offsetof(MpVolInfo, paths) == 256);

// Command 1: the volume of an instance number.
struct MpVolInfoFromInstance {
    u64 instance;    // 0
    u64 reserved8;   // 8: zero
    MpVolInfo info;  // 16: out
};
static_assert(sizeof(MpVolInfoFromInstance) == 59152);
static_assert(offsetof(MpVolInfoFromInstance, info) == 16);

// Command 2: the volume of one of its paths.
struct MpVolInfoFromPath {
    u32 userDev;       // 0: user device number of the path
    u8 reserved4[8];   // 4: zero
    u32 unchecked12;   // 12: not looked at
    MpVolInfo info;    // 16: out
};
static_assert(sizeof(MpVolInfoFromPath) == 59152);
static_assert(offsetof(MpVolInfoFromPath, reserved4) == 4);
static_assert(offsetof(MpVolInfoFromPath, unchecked12) == 12);
static_assert(offsetof(MpVolInfoFromPath, info) == 16);

// Command 3: the volume of a device id.
struct MpGetVolInfo {
    UlkDeviceId volId;  // 0: Mp uses the volume id at offset 32; Mpaa the key at offsets 24-63
    u64 reserved64;     // 64: zero
    u64 reserved72;     // 72: zero
    MpVolInfo info;     // 80: out
};
static_assert(sizeof(MpGetVolInfo) == 59216);
static_assert(offsetof(MpGetVolInfo, reserved64) == 64);
static_assert(offsetof(MpGetVolInfo, reserved72) == 72);
static_assert(offsetof(MpGetVolInfo, info) == 80);

// ---- Modes and control (commands 5, 6, 8, 11, 50 and 51) ------------------------------------
// Command 5: the mode of the volume the device id names.
struct MpSetVolMode {
    UlkDeviceId volId;   // 0: Mp uses the volume id at offset 32; Mpaa the key at offsets 24-63
    MpVolMode mode;      // 64
    u64 reserved128;     // 128: zero
    u64 reserved136;     // 136: zero
};
static_assert(sizeof(MpSetVolMode) == 144);
static_assert(offsetof(MpSetVolMode, mode) == 64);
static_assert(offsetof(MpSetVolMode, reserved128) == 128);
static_assert(offsetof(MpSetVolMode, reserved136) == 136);

// Command 6: a path's standby flag.
struct MpPathMode {
    u32 userDev;         // 0: user device number of the path
    u32 standby;         // 4: non-zero = standby
    u32 unused8;         // 8: not looked at
    u8 reserved12[32];   // 12: zero
};
static_assert(sizeof(MpPathMode) == 44);
static_assert(offsetof(MpPathMode, standby) == 4);
static_assert(offsetof(MpPathMode, reserved12) == 12);

// Command 8: test a path at once.
struct MpRestorePath {
    u32 userDev;         // 0: user device number of the path
    u32 keepDeadCount;   // 4: non-zero keeps the path's dead count
    u32 reserved8;       // 8: zero
};
static_assert(sizeof(MpRestorePath) == 12);
static_assert(offsetof(MpRestorePath, keepDeadCount) == 4);
static_assert(offsetof(MpRestorePath, reserved8) == 8);

// Command 11: clear the volume-dead mark.
struct MpResurrectVol {
    UlkDeviceId volId;   // 0: as command 5
    u64 reserved64;      // 64: zero
    u64 reserved72;      // 72: zero
};
static_assert(sizeof(MpResurrectVol) == 80);
static_assert(offsetof(MpResurrectVol, reserved64) == 64);
static_assert(offsetof(MpResurrectVol, reserved72) == 72);

// Commands 50 and 51: the I/O limit of an array port.
#define MP_IOCMD_PORT_KEY_SIZE 44
struct MpPortLimit {
    u8 key[MP_IOCMD_PORT_KEY_SIZE];  // 0: INQUIRY bytes 8-31, array serial, byte 123, nibbles of byte 122, 0
    u32 limit;                       // 44
};
static_assert(sizeof(MpPortLimit) == 48);
static_assert(offsetof(MpPortLimit, limit) == 44);

// Commands 20 and 21: make a native path configured (kept while its device is absent), or not.
#define MP_IOCMD_MAX_INQUIRY_ADDITIONAL_LENGTH 250
struct MpPathConfig {
    UlkDeviceId pathId;                 // 0: the native path's id (format 1, kind 1)
    u8 inquiry[MP_IOCMD_INQUIRY_SIZE];  // 64: its standard INQUIRY data
};
static_assert(sizeof(MpPathConfig) == 320);
static_assert(offsetof(MpPathConfig, inquiry) == 64);

// ---- Directed SCSI command (command 15) -----------------------------------------------------
#define MP_IOCMD_CDB_SIZE 16
#define MP_IOCMD_SENSE_SIZE 256
// MpDirectedIo.validMask bits.
enum : u32 {
    MP_DIO_CMD_STATUS_VALID = 0x2,
    MP_DIO_SCSI_STATUS_VALID = 0x4,
    MP_DIO_BYTES_VALID = 0x8,
    MP_DIO_SENSE_LENGTH_VALID = 0x10,
    MP_DIO_SENSE_VALID = 0x20,
};

struct MpDirectedIo {
    u32 userDev;               // 0: in: user device number of the path
    u32 cdbLength;             // 4: in: bytes of cdb used
    u8 cdb[MP_IOCMD_CDB_SIZE]; // 8: in
    u32 dataLength;            // 24: in
    u32 unused28;              // 28: not looked at
    u64 dataAddress;           // 32: in: the caller's data buffer
    u32 direction;             // 40: in: 0 data out (to the device), other data in
    u32 timeoutMs;             // 44: in: 0 the base's default
    u32 validMask;             // 48: out: MP_DIO_*
    u32 cmdStatus;             // 52: out: TORV_CMD_*
    u8 scsiStatus;             // 56: out
    u8 unused57[3];            // 57: not written
    u32 bytesTransferred;      // 60: out
    u32 senseLength;           // 64: out
    u8 sense[MP_IOCMD_SENSE_SIZE];  // 68: out
    u8 reserved324[64];        // 324: zero
    u32 unused388;             // 388: not looked at
};
static_assert(sizeof(MpDirectedIo) == 392);
static_assert(offsetof(MpDirectedIo, cdb) == 8);
static_assert(offsetof(MpDirectedIo, dataLength) == 24);
static_assert(offsetof(MpDirectedIo, dataAddress) == 32);
static_assert(offsetof(MpDirectedIo, direction) == 40);
static_assert(offsetof(MpDirectedIo, timeoutMs) == 44);
static_assert(offsetof(MpDirectedIo, validMask) == 48);
static_assert(offsetof(MpDirectedIo, cmdStatus) == 52);
static_assert(offsetof(MpDirectedIo, scsiStatus) == 56);
static_assert(offsetof(MpDirectedIo, bytesTransferred) == 60);
static_assert(offsetof(MpDirectedIo, senseLength) == 64);
static_assert(offsetof(MpDirectedIo, sense) == 68);
static_assert(offsetof(MpDirectedIo, reserved324) == 324);

// Command 15 from a 32-bit sender.
struct MpDirectedIo32 {
    u32 userDev;               // 0
    u32 cdbLength;             // 4
    u8 cdb[MP_IOCMD_CDB_SIZE]; // 8
    u32 dataLength;            // 24
    u32 dataAddress;           // 28
    u32 direction;             // 32
    u32 timeoutMs;             // 36
    u32 validMask;             // 40
    u32 cmdStatus;             // 44
    u8 scsiStatus;             // 48
    u8 unused49[3];            // 49
    u32 bytesTransferred;      // 52
    u32 senseLength;           // 56
    u8 sense[MP_IOCMD_SENSE_SIZE];  // 60
    u8 reserved316[64];        // 316: zero
};
static_assert(sizeof(MpDirectedIo32) == 380);
static_assert(offsetof(MpDirectedIo32, dataAddress) == 28);
static_assert(offsetof(MpDirectedIo32, direction) == 32);
static_assert(offsetof(MpDirectedIo32, validMask) == 40);
static_assert(offsetof(MpDirectedIo32, scsiStatus) == 48);
static_assert(offsetof(MpDirectedIo32, bytesTransferred) == 52);
static_assert(offsetof(MpDirectedIo32, sense) == 60);
static_assert(offsetof(MpDirectedIo32, reserved316) == 316);
