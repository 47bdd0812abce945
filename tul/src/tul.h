// The Tul library: the device record its clients fill and it completes, its status codes, and its
// entry points for start-up, tracing, device open and close, one CDB at a time, capacities and
// INQUIRY identification. It runs on an operating-system layer (tul_os.h) that its host supplies.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "ulk_types.h"

#define TUL_VERSION 0x040114FFu
#define TUL_BANNER "Tul library for Varx"
#define TUL_BUILD_TAG "torvane"
#define TUL_INQUIRY_COPY 216u
#define TUL_DEVICE_NAME 101u

// Library status codes.
enum : int {
    TUL_OK = 0,
    TUL_ALREADY_STARTED = 1,
    TUL_ERR_NOT_OPEN = -1,        // also: no memory at start-up
    TUL_ERR_VERSION = -2,
    TUL_ERR_FAILED = -5,          // the command failed
    TUL_ERR_RAD_BUFFER = -6,
    TUL_ERR_NO_LUN = -7,
    TUL_ERR_READ_CAPACITY = -8,
    TUL_ERR_INQUIRY = -20,
    TUL_ERR_NO_MEMORY = -101,
    TUL_ERR_NOT_STARTED = -102,
    TUL_ERR_WRONG_DEVICE = -104,  // a socket or service-processor device; the wrong array
    TUL_ERR_NO_DEVICE = -105,
    TUL_ERR_WRITE_PROTECTED = -107,
};

// Command history bits of a device.
enum : u8 {
    TUL_HISTORY_CDB = 0x1,
    TUL_HISTORY_BUFFER = 0x2,
    TUL_HISTORY_READ_CAPACITY = 0x4,
    TUL_HISTORY_INQUIRY = 0x8,
};

enum : u32 {
    TUL_INQUIRY_VALID = 1,
    TUL_INQUIRY_PENDING = 2,  // being read, or the read failed
};

// Identification records of other makers' arrays and of the maker's midrange family, allocated
// by the INQUIRY decode and owned by the device (the client frees them with the device).
#define TUL_MIDRANGE_NAME 18u  // the longest name its record holds

struct TulMeridaneInfo {          // 68 bytes
    u8 NodeId[16];                // 0
    u16 Port83a;                  // 16: VPD 0x83 bytes 28-29
    u16 Port83b;                  // 18: VPD 0x83 bytes 36-37
    u8 NameLength;                // 20
    char Name[TUL_MIDRANGE_NAME + 1];  // 21
    u32 LunKind;                  // 40: 100, 101 or 102
    u8 C0Byte5;                   // 44
    u8 C0Byte8;                   // 45
    u8 C0Byte7;                   // 46
    u8 C0Byte26;                  // 47
    u8 C0Bytes32[16];             // 48: VPD 0xC0 bytes 32-47
    u8 C0Byte48;                  // 64
    u8 Flag65;                    // 65: 4 when any of bytes 60-63 is set
    u8 Flag66;                    // 66: 1 when byte 45 was read
    u8 Reserved67;
};
static_assert(sizeof(TulMeridaneInfo) == 68);
static_assert(offsetof(TulMeridaneInfo, Port83a) == 16);
static_assert(offsetof(TulMeridaneInfo, NameLength) == 20);
static_assert(offsetof(TulMeridaneInfo, Name) == 21);
static_assert(offsetof(TulMeridaneInfo, LunKind) == 40);
static_assert(offsetof(TulMeridaneInfo, C0Byte8) == 45);
static_assert(offsetof(TulMeridaneInfo, C0Byte7) == 46);
static_assert(offsetof(TulMeridaneInfo, C0Bytes32) == 48);
static_assert(offsetof(TulMeridaneInfo, C0Byte48) == 64);
static_assert(offsetof(TulMeridaneInfo, Flag66) == 66);

enum : u32 { TUL_LUN_KIND_0 = 100, TUL_LUN_KIND_1 = 101, TUL_LUN_KIND_OTHER = 102 };

struct TulStorWrksInfo {          // 283 bytes: the HSG80
    u8 NodeId[16];                // 0: VPD 0x83 bytes 8-23
    u8 Page83Byte7;               // 16
    u8 IsCcl;                     // 17: the product id begins "HSG80CCL"
    u8 Inquiry130[8];             // 18: INQUIRY bytes 130-137
    u8 SerialLength;              // 26
    char Serial[256];             // 27: VPD 0x80 serial, NUL-terminated
};
static_assert(sizeof(TulStorWrksInfo) == 283);
static_assert(offsetof(TulStorWrksInfo, Inquiry130) == 18);
static_assert(offsetof(TulStorWrksInfo, SerialLength) == 26);
static_assert(offsetof(TulStorWrksInfo, Serial) == 27);

struct TulHdsInfo {               // 62 bytes: an HP or HITACHI "OPEN" LUN
    u8 NodeId[8];                 // 0
    u8 Reserved8[12];
    u8 NodeIdLength;              // 20: 8
    u8 TextLength;                // 21: the text at 23 without its trailing blanks
    u8 IsCm;                      // 22: the product id contains "CM"
    char Text[6];                 // 23: five characters and a NUL
    u8 Reserved29[11];
    u8 Zero40[12];                // 40
    char Text52[4];               // 52
    u8 Zero56[2];                 // 56
    char Text58[4];               // 58
};
static_assert(sizeof(TulHdsInfo) == 62);
static_assert(offsetof(TulHdsInfo, NodeIdLength) == 20);
static_assert(offsetof(TulHdsInfo, Text) == 23);
static_assert(offsetof(TulHdsInfo, Zero40) == 40);
static_assert(offsetof(TulHdsInfo, Text52) == 52);
static_assert(offsetof(TulHdsInfo, Text58) == 58);

struct TulS80Info {               // 37 bytes: the EUROLOGC array
    u8 Inquiry36[2];              // 0: INQUIRY bytes 36-37
    u8 Inquiry45[2];              // 2: INQUIRY bytes 45-46
    u8 Inquiry47;                 // 4
    u8 Six;                       // 5: 6
    u8 Page83Bytes22[6];          // 6: VPD 0x83 bytes 22-27
    u8 Reserved12;
    u8 Page83Bytes40[8];          // 13
    u8 Page83Bytes8[8];           // 21
    u8 Page83Bytes52[4];          // 29
    u8 Page83Bytes60[4];          // 33
};
static_assert(sizeof(TulS80Info) == 37);
static_assert(offsetof(TulS80Info, Page83Bytes22) == 6);
static_assert(offsetof(TulS80Info, Page83Bytes40) == 13);
static_assert(offsetof(TulS80Info, Page83Bytes8) == 21);
static_assert(offsetof(TulS80Info, Page83Bytes52) == 29);
static_assert(offsetof(TulS80Info, Page83Bytes60) == 33);

// The device record: allocated and zeroed by the client, 1280 bytes, a layout clients share.
struct TulDevice {
    u64 FileId;                    // 0
    char Name[TUL_DEVICE_NAME];    // 8
    u8 IsOpen;                     // 109
    u8 Reserved110[14];
    u32 DeviceKind;                // 124: 3 and 4 carry no SCSI commands
    u8 Reserved128[33];
    u8 History;                    // 161
    u8 Reserved162[2];
    u32 FailStatus;                // 164: status bits of the last failed CDB
    u8 Reserved168[8];
    u32 FailTime;                  // 176: seconds
    u8 Reserved180[328];
    i32 CapacityValid;             // 508
    u8 Reserved512[12];
    u32 CapacityKiB;               // 524
    u64 Blocks;                    // 528
    u32 BlockLength;               // 536
    u32 InquiryState;              // 540
    u8* Inquiry;                   // 544: the library's 216-byte copy
    u8 Reserved552[342];
    u16 Bus, Target, Lun;          // 894, 896, 898
    u8 Reserved900[30];
    u8 IsCorv;                     // 930: the maker's high-end array
    u8 Reserved931[5];
    u32 MicrocodeLevel;            // 936
    u32 DeviceNumber;              // 940
    u16 Position1, Position2;      // 944, 946
    u8 Byte108Bit2;                // 948
    u8 Reserved949[3];
    u32 MicrocodeDate;             // 952: 0xYYYYMMDD
    char Serial[13];               // 956
    u8 Reserved969;
    u16 Model;                     // 970: 0x300 to 0x700
    u8 Reserved972[84];
    void* FailureReport;           // 1056
    u8 Reserved1064[73];
    u8 IsMeridane;                 // 1137
    u8 Reserved1138[6];
    TulMeridaneInfo* Meridane;     // 1144
    u16 RadDevice;                 // 1152
    u16 Reserved1154;
    u32 RadWord;                   // 1156
    u8* RadBuffer;                 // 1160
    u32 RadSize;                   // 1168
    u32 RadZero;                   // 1172
    i32 RadBlocks;                 // 1176
    u32 RadMode;                   // 1180
    void* Path;                    // 1184: the host's record of the path
    u8 IsHsg80;                    // 1192
    u8 Reserved1193[7];
    TulStorWrksInfo* StorWrks;     // 1200
    u8 IsOpenLun;                  // 1208
    u8 Reserved1209[7];
    TulHdsInfo* Hds;               // 1216
    u8 IsEurologc;                 // 1224
    u8 Reserved1225[7];
    TulS80Info* S80;               // 1232
    u8 Reserved1240[18];
    u8 Wwn[16];                    // 1258
    u8 Reserved1274[6];
};
static_assert(sizeof(TulDevice) == 1280);
static_assert(offsetof(TulDevice, Name) == 8);
static_assert(offsetof(TulDevice, IsOpen) == 109);
static_assert(offsetof(TulDevice, DeviceKind) == 124);
static_assert(offsetof(TulDevice, History) == 161);
static_assert(offsetof(TulDevice, FailStatus) == 164);
static_assert(offsetof(TulDevice, FailTime) == 176);
static_assert(offsetof(TulDevice, CapacityValid) == 508);
static_assert(offsetof(TulDevice, CapacityKiB) == 524);
static_assert(offsetof(TulDevice, Blocks) == 528);
static_assert(offsetof(TulDevice, BlockLength) == 536);
static_assert(offsetof(TulDevice, InquiryState) == 540);
static_assert(offsetof(TulDevice, Inquiry) == 544);
static_assert(offsetof(TulDevice, Bus) == 894);
static_assert(offsetof(TulDevice, Lun) == 898);
static_assert(offsetof(TulDevice, IsCorv) == 930);
static_assert(offsetof(TulDevice, MicrocodeLevel) == 936);
static_assert(offsetof(TulDevice, DeviceNumber) == 940);
static_assert(offsetof(TulDevice, Position1) == 944);
static_assert(offsetof(TulDevice, Position2) == 946);
static_assert(offsetof(TulDevice, Byte108Bit2) == 948);
static_assert(offsetof(TulDevice, MicrocodeDate) == 952);
static_assert(offsetof(TulDevice, Serial) == 956);
static_assert(offsetof(TulDevice, Model) == 970);
static_assert(offsetof(TulDevice, FailureReport) == 1056);
static_assert(offsetof(TulDevice, IsMeridane) == 1137);
static_assert(offsetof(TulDevice, Meridane) == 1144);
static_assert(offsetof(TulDevice, RadDevice) == 1152);
static_assert(offsetof(TulDevice, RadWord) == 1156);
static_assert(offsetof(TulDevice, RadBuffer) == 1160);
static_assert(offsetof(TulDevice, RadSize) == 1168);
static_assert(offsetof(TulDevice, RadZero) == 1172);
static_assert(offsetof(TulDevice, RadBlocks) == 1176);
static_assert(offsetof(TulDevice, RadMode) == 1180);
static_assert(offsetof(TulDevice, Path) == 1184);
static_assert(offsetof(TulDevice, IsHsg80) == 1192);
static_assert(offsetof(TulDevice, StorWrks) == 1200);
static_assert(offsetof(TulDevice, IsOpenLun) == 1208);
static_assert(offsetof(TulDevice, Hds) == 1216);
static_assert(offsetof(TulDevice, IsEurologc) == 1224);
static_assert(offsetof(TulDevice, S80) == 1232);
static_assert(offsetof(TulDevice, Wwn) == 1258);

// Options of an open (144 bytes; only these fields are read).
struct TulOpenOptions {
    u8 Reserved0[4];
    u8 SkipInquiry;         // 4
    u8 SkipReadCapacity;    // 5
    u8 Reserved6[6];
    u32 RadBufferSize;      // 12
    u32 RadBufferMode;      // 16: 1 allocates a buffer of the size
    u8 Reserved20[124];
};
static_assert(sizeof(TulOpenOptions) == 144);
static_assert(offsetof(TulOpenOptions, SkipInquiry) == 4);
static_assert(offsetof(TulOpenOptions, RadBufferSize) == 12);
static_assert(offsetof(TulOpenOptions, RadBufferMode) == 16);

// The record of one failed or finished command (412 bytes).
struct TulCdbError {
    u32 Status;                // 0: TUL_STATUS_* bits
    u32 Pid;                   // 4
    u8 Reserved8[4];
    u32 BytesToTransfer;       // 12
    u32 BytesTransferred;      // 16
    u8 Cdb[16];                // 20
    u8 SenseAvailable;         // 36
    u8 SenseKey;               // 37: sense byte 2 as a whole
    u8 AdditionalSenseCode;    // 38
    u8 AdditionalSenseQualifier; // 39
    u32 Cleared;               // 40
    char DeviceName[100];      // 44
    u32 TimeoutSeconds;        // 144
    u8 Reserved148[264];
};
static_assert(sizeof(TulCdbError) == 412);
static_assert(offsetof(TulCdbError, BytesTransferred) == 16);
static_assert(offsetof(TulCdbError, Cdb) == 20);
static_assert(offsetof(TulCdbError, SenseAvailable) == 36);
static_assert(offsetof(TulCdbError, DeviceName) == 44);
static_assert(offsetof(TulCdbError, TimeoutSeconds) == 144);

// Status bits of a command's error record.
enum : u32 {
    TUL_STATUS_RETRY = 0x10,
    TUL_STATUS_OVERRUN = 0x20,
    TUL_STATUS_BUSY = 0x40,
    TUL_STATUS_CHECK_CONDITION = 0x80,
    TUL_STATUS_RESERVATION_CONFLICT = 0x100,
    TUL_STATUS_TIMEOUT = 0x400,
    TUL_STATUS_INCOMPLETE = 0x800,
    TUL_STATUS_SUPPLY = 0x1000,
};

// Command options: i32 words, word 1 a time-out in seconds (1-299), word 2 = 1 blocks of 520
// bytes, else word 3 = 1 blocks of 2088.
struct TulCmdOptions {
    i32 Words[4];
};

// What the library's I/O path sends: one CDB.
struct TulCdbRequest {
    const u8* Cdb;
    i32 CdbLength;
    u32 DataLength;
    u32 BytesTransferred;  // written back
    u32 TimeoutSeconds;    // 0: the host's default
    u8 Direction;          // 1 data out, else data in
};

// Verbosity bits.
enum : u32 {
    TUL_DBG_LEVEL = 0xF,
    TUL_DBG_FT = 0x10,
    TUL_DBG_CDB = 0x20,
    TUL_DBG_SYS = 0x40,
    TUL_DBG_INL = 0x80,
    TUL_DBG_IPC = 0x200,
    TUL_DBG_FD = 0x400,
    TUL_DBG_PID = 0x200000,
    TUL_DBG_TIME = 0x400000,
    TUL_DBG_ALL = 0xFFFF,
};

// Control word bits; the option parser sets all three first.
enum : u32 {
    TUL_CTL_INT = 0x10000,
    TUL_CTL_UNWRAPPED = 0x20000,  // cleared by LW: lines are cut at 80 columns
    TUL_CTL_NO_ECHO = 0x40000,    // cleared by DEBUGGER
};
#define TUL_LINE_COLUMNS 80u
// The debug options this build reads at start-up.
#define TUL_DEBUG_OPTIONS "NULL"

// Trace modes.
enum : u32 {
    TUL_MODE_DEBUG = 0x1000000,
    TUL_MODE_ERROR = 0xC00000,
    TUL_MODE_ENTER = 0x2000010,
    TUL_MODE_LEAVE = 0x4000010,
};

int TUL_init(u64 unused1, u64 unused2, u32 clientVersion, const char* clientBanner);
int TUL_exit(u64 unused);
// Frees the library's context (its host's stop, after TUL_exit).
void TulFreeContext(void);
int TUL_open_device(TulDevice* device, const TulOpenOptions* options);
int TUL_close_device(TulDevice* device, u64 unused);

// The trace routine and its helpers.
int TulTrace(u32 mode, const char* text, const char* file, int value);
u32 TulDebugEnabled(void);
int TulStarted(void);  // 1 once TUL_init made the context
void TulSetDebugBits(u32 bits);
// Reads a debug option text (names separated by ":"); "NULL" ends it at once.
void TulReadDebugOptions(const char* options);
u32 TulControlWord(void);
// A formatted debug text, written only when the verbosity word is not 0.
void TulDebugf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
#define TUL_DEBUG(...) TulDebugf(__FILE__, __LINE__, __VA_ARGS__)
int TulHexDump(u32 length, const void* data);

// One CDB.
int TxCDB(const u8* cdb, u8 direction, TulCdbError* errorCopy, const TulCmdOptions* options, void* data,
          TulDevice* device, void* unused, int debug);
u32 TulCdbLength(u8 opcode);
u32 TulTransferLength(const u8* cdb, u32 blockLength);
int TUL_ReadCapacity(TulDevice* device);

// INQUIRY.
struct TulInquiryOptions {
    i32 Debug;
    u8 Force;
};
int TUL_Inquiry(TulDevice* device, const TulInquiryOptions* options);
int TUL_Get_Corv_Dev_Wwn(TulDevice* device);
int TUL_Get_Meridane_Info(TulDevice* device);
int TUL_Get_StorWrks_Info(TulDevice* device);
int TUL_Get_Hds_Info(TulDevice* device);
int TUL_Get_S80_Info(TulDevice* device);
// Decoding helpers: hexadecimal digits (up to the first that is not one); the vendor id of
// standard INQUIRY data (bytes 8-15, blank-padded).
int TulHex(const u8* text, u32 digits);
int TulVendorIs(const u8* inquiry, const char* vendor);
// One VPD page into a cleared buffer of size bytes (at most 255 asked for).
int TulVpdPage(TulDevice* device, u8 page, u8* buffer, u32 size);
// The maker's array's VPD page named by buffer[1], read (144 bytes) when fetch is set.
int GetCorvaniteEVPDPage(TulDevice* device, u8* buffer, int fetch, int debug);
int inq_check_corv4(TulDevice* device, void* unused, int debug);
