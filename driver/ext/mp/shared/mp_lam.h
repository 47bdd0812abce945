// Array modules: the built-in modules that recognise other makers' arrays, each a descriptor of
// identity and policy values with a table of operations; the list of them, the rules that enable
// them at start, the claim of a device by the first usable module, and the management commands
// that change and report module state. It takes devices, identity buffers and volume keys, never
// a core's objects, so that both multipath cores link it as it is.
#pragma once

#include "mp_fork_profile.h"
#include "mp_path_cost.h"
#include "mp_iocmd.h"
#include "nt/nt_types.h"
#include "torv.h"

namespace MP_NS {

enum : u32 {
    MP_LAM_KIND_TEXT_28 = 6,  // 28 id bytes from offset 4 are text
    MP_LAM_KIND_TEXT_32 = 7,  // 32 id bytes are text
    MP_LAM_KIND_8 = 8,
    MP_LAM_KIND_BINARY = 9,   // a binary designator
};

// The identity buffer: standard INQUIRY data, then what the module keeps of its pages.
#define MP_LAM_IDENTITY_SIZE 256u
#define MP_LAM_INQUIRY_SIZE 128u
// The volume's name text: at most 64 characters and the NUL.
#define MP_LAM_VOL_TEXT_SIZE 65u
#define MP_LAM_NAME_SIZE 64u
// The key of the module settings, relative to the Control set.
#define MP_LAM_KEY u"QelTorvane\\Lam"
// What PortText puts in its port-number output: at most 8 characters and the NUL.
#define MP_LAM_PORT_NUMBER_SIZE 12u
// Room for a port text: at most 32 characters and the NUL.
#define MP_LAM_PORT_TEXT_SIZE 33u

// Module states.
enum : u32 {
    MP_LAM_MANAGED = 0,
    MP_LAM_UNUSABLE = 2,
    MP_LAM_DISABLED = 3,
};

// A fork whose modules have a descriptor of their own layout defines MpLamDescriptor (with at
// least version, name, refs, state, sema, noDeadPathTests and next) in its profile; the list,
// the state commands and the excluded-device list work on those fields alone.
#ifndef MP_PROFILE_OWN_LAM_DESCRIPTOR
// The operations of a module; a NULL slot means the module lacks it.
struct MpLamOps {
    // Nonzero when the standard INQUIRY data (128 bytes) is this module's array.
    int (*Claim)(const u8* inquiry);
    // Reads the module's pages from device into identity bytes 128-255: 0, or 1 on failure.
    // flag 0 also reads what recognition of a new path wants.
    int (*ReadIdPages)(TorvDev* device, u32 flag, u8* identity);
    int (*GetVolId)(const u8* identity, MpLamVolId* key);
    int (*GetPortId)(const u8* identity, MpLamPortId* id);
    // The cost of policy 8; no built-in module has one.
    i64 (*PathCost)(const MpCostView* view);
    // One command down device; its status goes to status.
    void (*Probe)(TorvDev* device, TorvSCSIStatus* status);
    // A short text of the port: portNumber receives at most 8 characters and the NUL.
    int (*PortText)(const MpLamPortId* id, char portNumber[MP_LAM_PORT_NUMBER_SIZE], u32 idLength, char* text,
                    u32 textLength);
    // Runs before the platform test: 0 fails the test; may set notReady.
    int (*PreTest)(TorvDev* device, u32* notReady);
};

struct MpLamDescriptor {
    u32 version;                 // 1
    char name[MP_LAM_NAME_SIZE];
    u32 refs;                    // each time start-up finds or makes the descriptor
    u32 state;                   // MP_LAM_*
    TorvSema sema;               // "<Ext>LamDescriptorSema": operations and state changes
    u32 noDeadPathTests;         // dead paths of its volumes are not tested periodically
    u32 proactiveDeathOff;
    u32 deadRetestInterval;      // seconds
    u32 enabledAtStart;          // enabled by the registry: a good test is followed by the probe
    u8 registrationAction;       // byte 1 of a saved host registration
    MpLamDescriptor* next;
    MpLamOps ops;
};
#endif

// The managed-array list of the generic module, latest added first.
struct MpManagedArray {
    char vendor[8];     // at most 7 characters and the NUL
    char product[16];   // at most 15 characters and the NUL
    u32 claimValue;
    MpManagedArray* next;
};

// The extension-wide state of the modules.
struct MpLamState {
    MpLamDescriptor* head;       // omnivar, ess, hitachi, hpxp, generic
    TorvSema sema;               // "<Ext>LamSema": the list, the managed arrays, the excluded list
    u32 created;                 // the semaphore exists
    u32 defaultNoDeadPathTests;  // the extension-wide default of the flag
    u32 disableProactiveDeath;   // <Ext>DisableProactiveDeath, 1 when absent
    u32 deadRetestInterval;      // the extension's value, for modules without their own
    MpManagedArray* managed;
};
extern MpLamState MpLams;

// Command buffers.
struct MpLamStateRecord {
    u32 value;               // 0: state in (command 60), flag out (command 64)
    char name[64];           // 4
};
static_assert(sizeof(MpLamStateRecord) == 68);
static_assert(offsetof(MpLamStateRecord, name) == 4);

struct MpLamInfo {
    u32 index;               // 0
    u8 unused4[12];          // 4: not written
    u32 version;             // 16
    char name[64];           // 20
    u32 state;               // 84
    u8 unused88[32];         // 88: not written
};
static_assert(sizeof(MpLamInfo) == 120);
static_assert(offsetof(MpLamInfo, version) == 16);
static_assert(offsetof(MpLamInfo, name) == 20);
static_assert(offsetof(MpLamInfo, state) == 84);

struct MpManagedArrayEntry {
    u32 value;               // 0: command 62: 1 add, other remove; command 63: index in
    char vendor[8];          // 4
    char product[16];        // 12
};
static_assert(sizeof(MpManagedArrayEntry) == 28);
static_assert(offsetof(MpManagedArrayEntry, vendor) == 4);
static_assert(offsetof(MpManagedArrayEntry, product) == 12);

enum : u32 {
    MP_IOCMD_SET_LAM_STATE = 60,
    MP_IOCMD_GET_LAM_INFO = 61,
    MP_IOCMD_SET_MANAGED_ARRAY = 62,
    MP_IOCMD_GET_MANAGED_ARRAY = 63,
    MP_IOCMD_GET_LAM_EXT_MODE = 64,
};

// Copies at most size - 1 bytes of the C string and ends it with a NUL; the rest of out is zero.
void MpLamCopyName(char* out, u32 size, const char* in);

// ---- Start and stop -------------------------------------------------------------------------
// The list semaphore and the five descriptors, enabled by the registry: thirdPartyArrays and the
// multi-string list of listed modules (entries each ending with its NUL, an empty entry last), or
// NULL when no list could be read at all (every module counts as listed).
void MpInitLams(u32 thirdPartyArrays, const WCHAR* managedLams);
// Applies the enabling rules to the descriptors.
void MpWinEnableLams(u32 thirdPartyArrays, const WCHAR* managedLams);
// 1 when an entry of the multi-string list begins with name, compared without case over the
// name's length; every name counts as listed when there is no list (NULL).
int MpLamListed(const WCHAR* list, const char* name);
// Frees the descriptors, the managed arrays and the semaphore.
void MpFreeLams(void);

// ---- Lookups and claims ----------------------------------------------------------------------
MpLamDescriptor* MpFindLam(const char* name);
// The first module in the list whose state is not disabled and whose Claim accepts the INQUIRY
// data of the identity buffer, or NULL. Caller holds the list semaphore.
MpLamDescriptor* MpLamClaiming(const u8* identity);
// INQUIRY of device, then the first usable module that claims it reads its pages: 0 with the
// module, 1 when the INQUIRY fails, no module claims it or its pages do not fit.
int MpClaimDevice(TorvDev* device, u32 flag, u8* identity, MpLamDescriptor** module, TorvSCSIStatus* status);
// Zeroes out; the port id of the first claiming module that has GetPortId: 0, or 1 for none.
int MpGetArrayPortId(const u8* identity, MpLamPortId* out);
// The name text of a volume key (Part of every message that names a volume).
void MpLamVolIdText(const MpLamVolId* key, char out[MP_LAM_VOL_TEXT_SIZE]);

// One page read of MpGetInquiry: page in, length and data out (the caller frees data).
struct MpInquiryPage {
    u32 page;
    u64 length;
    u8* data;
};
// INQUIRY with EVPD for each page: 0 when all were read, 1 with nothing left allocated.
int MpGetInquiry(TorvDev* device, MpInquiryPage* pages, u32 count);
void MpFreeInquiryPages(MpInquiryPage* pages, u32 count);

// ---- Management commands 60-64 -----------------------------------------------------------------
// Takes back the exclusions of a module that command 60 disables (list semaphore held); set by the
// excluded-device list.
extern void (*MpLamOnDisable)(const MpLamDescriptor* module);
// VYRE_CMD_NOT_RECOGNIZED for a command that is not one of them.
u32 MpLamIocmd(u32 cmd, void* data, u32 length);
// Commands 60, 61 and 64 alone, for a fork without managed arrays.
u32 MpLamListIocmd(u32 cmd, void* data, u32 length);

// The built-in modules' values and operations (mp_lam_modules.cpp): fills a new descriptor.
void MpLamFillBuiltIn(MpLamDescriptor* module);
// 1 when the managed list has a pair for the INQUIRY data: the claim of generic.
u32 MpManagedArrayClaim(const u8* inquiry);
// Adds the pair unless it is listed; caller holds the list semaphore.
void MpAddManagedArray(const char* vendor, const char* product, u32 claimValue);

}  // namespace MP_NS
