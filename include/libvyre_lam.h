// The array-module library: the management library's user-mode counterpart of the drivers' array
// modules. One module per array class says whether an INQUIRY record is its array's and, for the
// devices it claims, reads further identity pages, builds the device's extension id (the form in
// which the excluded-device list and the management commands name a device), decodes the array
// and volume identity, describes the device and names its array. The framework keeps the modules
// in registration order and forwards each request to the first module that claims the record.
#pragma once

#include "ulk_types.h"

// Status words of the library (0 success).
enum : u32 {
    LAM_ERR_LIST = 0x0EBAD000,           // lock, file or list failure
    LAM_ERR_BAD_ARGUMENT = 0x0EBAD001,   // also: no module claims the device (gather, id, array text)
    LAM_ERR_NO_OWNER = 0x0EBAD002,       // no module claims the device; module has no description
    LAM_ERR_NO_MEMORY = 0x0EBAD003,
    LAM_ERR_NOT_APPLICABLE = 0x0EBAD005,
    LAM_ERR_BAD_KIND = 0x0EBAD006,       // module table of the wrong kind; version text unreadable
    LAM_ERR_OPEN = 0x0EBAD008,           // a list file cannot be opened
    LAM_ERR_WRITE = 0x0EBAD00B,          // a list file cannot be written
    LAM_ERR_NOT_SUPPORTED = 0x0EBAD00C,
    LAM_ERR_OPEN_STATE = 0x0EBAD012,     // already open (on open), not open (on close)
    LAM_ERR_ID_TOO_LONG = 0x0EBAD013,
};

#define LAM_MODULE_KIND 1
#define LAM_VERSION_TEXT "4.5.0.0132"

// The inquiry record: standard INQUIRY data (read with an allocation length of 255) in bytes 0 to
// 254; a module's page reads overwrite the vendor-specific area from byte 128.
#define LAM_INQUIRY_SIZE 256u
#define LAM_STANDARD_INQUIRY_LENGTH 255u
#define LAM_PAGES_AT 128u
#define LAM_ID_RECORD_SIZE 72u
#define LAM_ID_TEXT_SIZE 128u
#define LAM_DESCRIBE_TEXT_SIZE 256u   // room a caller gives Describe
#define LAM_ARRAY_TEXT_SIZE 16u       // room a caller gives GetArrayText
#define LAM_CLASS_NAME_SIZE 83u
#define LAM_MODULE_NAME_SIZE 64u

struct LamModuleInfo {
    u32 Version;                          // 0: 1
    char VendorProduct[25];               // 4: "%-8s%-16s"
    char ClassName[LAM_CLASS_NAME_SIZE];  // 29
};
static_assert(sizeof(LamModuleInfo) == 112);
static_assert(offsetof(LamModuleInfo, VendorProduct) == 4);
static_assert(offsetof(LamModuleInfo, ClassName) == 29);

// The places of the decoded identity common to the modules.
enum : u32 {
    LAM_ID_SERIAL_AT = 0,     // id record: array serial (text or bytes), up to 16
    LAM_ID_DEVICE_AT = 20,    // volume (device) identity, up to 16
    LAM_ID_PORT_AT = 36,      // port or controller, up to 3
    LAM_ID_VOLUME_AT = 40,    // volume id, up to 32
    LAM_TEXT_SERIAL_AT = 0,   // text: array serial, up to 32
    LAM_TEXT_VOLUME_AT = 32,  // volume, up to 36
    LAM_TEXT_PORT_AT = 68,    // port or controller, up to 16
    LAM_TEXT_LONG_AT = 84,    // long volume id, up to 44
};

// A module's operations. Each returns 0 on success, -2 on a bad argument or refusal, -1 on a
// resource failure, and 1 where the request does not apply to the module; the detailed status goes
// through status. Claims answers 1 or 0.
struct LamModule {
    i32 Kind;     // LAM_MODULE_KIND
    void* State;  // made by Init, cleared when the module is ended
    int (*Init)(void** state, u32* status);
    int (*Term)(void** state, u32* status);
    int (*GetInfo)(void* state, LamModuleInfo* info, u32* status);
    int (*Claims)(void* state, const u8* inquiry, u32* status);
    int (*GatherPages)(void* state, const char* device, u8* inquiry, u32* status);
    int (*Reserved)(void* state, u32* out, u32* status);  // never called by the framework
    int (*GetExtId)(void* state, const u8* inquiry, UlkDeviceId* id, u32* status);
    int (*DecodeIds)(void* state, const u8* inquiry, u8* idRecord, char* text, u32* status);
    int (*Describe)(void* state, const u8* inquiry, u32 mode, char* text, u32* status);
    int (*GetArrayText)(void* state, const u8* inquiry, char* text, u32* status);  // may be NULL
};

struct LamModuleNode {
    LamModuleNode* Next;
    char Name[LAM_MODULE_NAME_SIZE];
    LamModule* Module;
};

// The library handle: the head cell holding the first module node, NULL while closed.
struct LamLibrary {
    LamModuleNode** Head;
};

// Class kinds of class names (LamClassKindOf).
enum : i32 {
    LAM_CLASS_NONE = -1,
    LAM_CLASS_CORV = 0,
    LAM_CLASS_MERIDANE = 1,
    LAM_CLASS_MPAA = 2,
    LAM_CLASS_MPAP = 3,
    LAM_CLASS_ALL = 4,
};
// The extension and family label of kinds 0 to 3.
extern const char* const LamClassExtension[4];
extern const char* const LamClassFamilyLabel[4];

struct LamVersion {
    i32 Major, Minor, Patch, Build;
};

// ---- The framework ---------------------------------------------------------------------------
// Registers corv, meridane, the active modules of "mpaa.lams" in file order (each once; the list
// lock is not taken when listLockHeld is set), and generic last.
int LamOpen(LamLibrary* handle, int listLockHeld, u32* status);
int LamClose(LamLibrary* handle, u32* status);
int LamRegister(LamModuleNode** list, LamModule* module, const char* name, u32* status);
// The first node whose module claims the record, or NULL (status LAM_ERR_NO_OWNER).
LamModuleNode* LamFindOwner(LamModuleNode* first, const u8* inquiry, u32* status);
int LamGetClassName(LamLibrary* handle, const u8* inquiry, char* name, u32* status);
// Reads the standard INQUIRY of the device into the record, then the owner's pages.
int LamGatherPages(LamLibrary* handle, const char* device, u8* inquiry, u32* status);
int LamGetExtId(LamLibrary* handle, const u8* inquiry, UlkDeviceId* id, u32* status);
int LamDecodeIds(LamLibrary* handle, const u8* inquiry, u8* idRecord, char* text, u32* status);
int LamDescribe(LamLibrary* handle, const u8* inquiry, u32 mode, char* text, u32* status);
int LamGetArrayText(LamLibrary* handle, const u8* inquiry, char* text, u32* status);
i32 LamClassKindOf(const char* className);
int LamGetVersion(LamVersion* version, u32* status);
// Two upper-case hex digits per byte, no terminator; answers count.
u32 LamHexBytes(const u8* bytes, u32 count, char* text);

// ---- Page reads ------------------------------------------------------------------------------
// Standard INQUIRY (255 bytes) into a cleared 256-byte record.
int LamReadInquiry(const char* device, u8* inquiry, u32* status);
// INQUIRY (a page when vpd is set) of length bytes; names of the form c<c>t<t>d<d> are refused
// with LAM_ERR_NOT_SUPPORTED. Nonzero when the status is.
int LamGetPage(const char* device, u8 page, int vpd, u8* buffer, u32 length, u32* status);

// ---- The device layer: the disk opened through the native object manager ----------------------
int LamNtEntryPoints(void);  // nonzero when the four entry points were found
// 0 and the data, or a Windows error code (the buffer is then unchanged).
u32 LamScsiInquiry(const char* device, int vpd, u8 page, u8* buffer, u32 length);
u32 LamGetDeviceNumber(const char* device, u32* number);
// "port%d\path%d\tgt%d\lun%d"; text holds LAM_SCSI_ADDRESS_TEXT_SIZE characters.
#define LAM_SCSI_ADDRESS_TEXT_SIZE 1040u
u32 LamGetScsiAddress(const char* device, char* text);
