// The management library's view of the multipath extensions' commands for array modules, the
// generic arrays and the excluded devices, and the library operations built on them: class and
// device management, and the rebuild of the array-module files from the drivers.
#pragma once

#include "libmp.h"

enum : u32 {
    LIBMP_CMD_SET_LAM_STATE = 60,
    LIBMP_CMD_GET_LAM_INFO = 61,
    LIBMP_CMD_SET_MANAGED_ARRAY = 62,
    LIBMP_CMD_GET_MANAGED_ARRAY = 63,
    LIBMP_CMD_GET_LAM_EXT_MODE = 64,
    LIBMP_CMD_EXCLUDE_DEVICE = 70,
    LIBMP_CMD_GET_EXCLUDED_DEVICE = 71,
    LIBMP_CMD_MPM_DEFER_EXPORT = 261,
    LIBMP_CMD_MPAP_DEFER_EXPORT = 264,
};

#define LIBMP_LAM_NAME_SIZE 64u

struct MpLamState {
    u32 State;                       // 0: command 60 in; command 64 out
    char Name[LIBMP_LAM_NAME_SIZE];  // 4
};
static_assert(sizeof(MpLamState) == 68);
static_assert(offsetof(MpLamState, Name) == 4);

struct MpLamInfo {
    u32 Index;                       // 0
    u8 Unused4[12];                  // 4
    u32 Version;                     // 16
    char Name[LIBMP_LAM_NAME_SIZE];  // 20
    u32 State;                       // 84
    u8 Unused88[32];                 // 88
};
static_assert(sizeof(MpLamInfo) == 120);
static_assert(offsetof(MpLamInfo, Version) == 16);
static_assert(offsetof(MpLamInfo, Name) == 20);
static_assert(offsetof(MpLamInfo, State) == 84);
#define LIBMP_LAM_INFO_OUT_SIZE 104u  // from Version on

struct MpManagedArrayEntry {
    u32 Value;        // 0: command 62: 1 add, 0 remove; command 63: index in
    char Vendor[8];   // 4
    char Product[16]; // 12
};
static_assert(sizeof(MpManagedArrayEntry) == 28);
static_assert(offsetof(MpManagedArrayEntry, Vendor) == 4);
static_assert(offsetof(MpManagedArrayEntry, Product) == 12);

struct MpExcludedDeviceEntry {
    u32 Value;                         // 0: command 70: 0 add, 1 remove; command 71: index in
    char Module[LIBMP_LAM_NAME_SIZE];  // 4
    u32 Zero;                          // 68
    UlkDeviceId Id;                    // 72
};
static_assert(sizeof(MpExcludedDeviceEntry) == 136);
static_assert(offsetof(MpExcludedDeviceEntry, Module) == 4);
static_assert(offsetof(MpExcludedDeviceEntry, Zero) == 68);
static_assert(offsetof(MpExcludedDeviceEntry, Id) == 72);

// Module states, in the order of their values (also command 60's).
enum : u32 {
    LIBMP_STATE_MANAGED = 0,
    LIBMP_STATE_MANAGE_INCOMPLETE = 1,
    LIBMP_STATE_UNMANAGE_INCOMPLETE = 2,
    LIBMP_STATE_UNMANAGED = 3,
    LIBMP_STATE_ANY = 4,
};
extern const char* const LibmpStateWords[4];

// A message through the print callback given at initialisation (nothing before it).
void LibmpPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Driver commands -------------------------------------------------------------------------
LibmpStatus LibmpSetClassState(const char* className, u32 state);
LibmpStatus LibmpSetManagedArray(const MpManagedArrayEntry* entry);
LibmpStatus LibmpExcludeDevice(const UlkDeviceId* id, const char* className, int remove);
LibmpStatus LibmpGetLamInfo(const char* extension, u32 index, u8* out104);
LibmpStatus LibmpGetClassLamInfo(i32 kind, u32 index, u8* out104);
LibmpStatus LibmpGetManagedArray(u32 index, MpManagedArrayEntry* entry);
int LibmpEnableDeferExportMpm(void);
int LibmpEnableDeferExportMpap(void);

// ---- Class operations ------------------------------------------------------------------------
typedef LibmpStatus (*LibmpLineRewrite)(char** line);
LibmpStatus LibmpManageClass(const char* className);
LibmpStatus LibmpUnmanageClass(const char* className);
LibmpStatus LibmpFinishUnmanage(const char* className);
LibmpStatus LibmpRestoreClassStates(StrList* list, i32 kind);
LibmpStatus LibmpSetupGenericArrays(StrList* list);
LibmpStatus LibmpApplyToClassLine(const char* className, u32 state, LibmpLineRewrite rewrite);
int LibmpIsClass(const char* className);
int LibmpIsClassManaged(const char* className);
LibmpStatus LibmpMarkManaged(char** line);
LibmpStatus LibmpMarkManageIncomplete(char** line);
LibmpStatus LibmpMarkUnmanageIncomplete(char** line);
LibmpStatus LibmpMarkUnmanaged(char** line);

// ---- Device operations -----------------------------------------------------------------------
LibmpStatus LibmpUnmanageDevice(const char* pathRecord, int flag);
LibmpStatus LibmpManageDevice(const char* device);
LibmpStatus LibmpManageAll(const char* className);
LibmpStatus LibmpResendExcluded(StrList* list, i32 kind);
LibmpStatus LibmpDropClassExclusions(const char* className);

// ---- Rebuilding the files from the drivers ---------------------------------------------------
LibmpStatus LibmpReadLamList(StrList* list);
LibmpStatus LibmpSaveLamList(void);
LibmpStatus LibmpSaveExcluded(void);
