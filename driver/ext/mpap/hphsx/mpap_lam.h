// The array-module records of the active-passive extension for other makers' arrays: the module
// descriptor with its operation slots, the LUN path report a module fills and the test result
// that carries it.
#pragma once

#include <cstddef>

#include "mp_lam_key.h"
#include "torv.h"

namespace MP_NS {

// The standard INQUIRY data as a module reads and extends it.
#define MPAP_INQUIRY_SIZE 256u
#define MPAP_LAM_NAME_SIZE 64u
#define MPAP_CTLR_NAME_SIZE 32u

// Controllers of a dual-controller array.
enum : u8 {
    MPAP_CTLR_A = 0,
    MPAP_CTLR_B = 1,
};

// lun_state of a report.
enum : u8 {
    MPAP_LUN_NOT_PRESENTED = 0,
    MPAP_LUN_OWNED_HERE = 1,     // by this path's controller
    MPAP_LUN_OWNED_BY_OTHER = 2,
};

// Results of an assignment.
enum : int {
    MPAP_ASSIGN_DONE = 0,
    MPAP_ASSIGN_TRY_AGAIN = 1,
    MPAP_ASSIGN_CANNOT = 3,  // not through this path's controller
};

struct MpLunPathReport {
    u8 deviceType;                                // 0
    u8 lun_state;                                 // 1: MPAP_LUN_*
    u8 default_owner;                             // 2: 0 this path's controller is the default owner
    u8 port;                                      // 3
    u8 ctlr;                                      // 4: MPAP_CTLR_*
    MpLamVolId volId;                             // 8
    char stsys_sn[17];                            // 48: 16 upper-case hexadecimal digits
    char stsys_name[33];                          // 65: the vendor id, blanks turned to zero bytes
    char ctlr_name[2][MPAP_CTLR_NAME_SIZE];       // 98: by controller number
    char address[16];                             // 162
    u8 notReady;                                  // 178
    u64 lun;                                      // 184
};
static_assert(sizeof(MpLunPathReport) == 192);
static_assert(offsetof(MpLunPathReport, volId) == 8);
static_assert(offsetof(MpLunPathReport, stsys_sn) == 48);
static_assert(offsetof(MpLunPathReport, stsys_name) == 65);
static_assert(offsetof(MpLunPathReport, ctlr_name) == 98);
static_assert(offsetof(MpLunPathReport, address) == 162);
static_assert(offsetof(MpLunPathReport, notReady) == 178);
static_assert(offsetof(MpLunPathReport, lun) == 184);

struct MpTestResult {
    MpLunPathReport lunPathReport;   // 0
    u8 inquiry[MPAP_INQUIRY_SIZE];   // 192: what the report was made from
    TorvSCSIStatus status;           // 448: of the last command
    u32 volIdValid;                  // 724
    u32 reportSkipped;               // 728
    u32 ready;                       // 732
    u32 notReady;                    // 736
};
static_assert(sizeof(MpTestResult) == 744);
static_assert(offsetof(MpTestResult, inquiry) == 192);
static_assert(offsetof(MpTestResult, status) == 448);
static_assert(offsetof(MpTestResult, volIdValid) == 724);
static_assert(offsetof(MpTestResult, notReady) == 736);

// The operation slots, in descriptor order; the path operations take the path's native device.
struct MpLamOps {
    // Nonzero when the device is the module's array; unless checkOnly, its vital product data are
    // merged into the INQUIRY data too, and a failed read gives 0.
    int (*claim)(TorvDev* native, u8 inquiry[MPAP_INQUIRY_SIZE], u32 checkOnly);
    int (*volId)(const u8* inquiry, MpLamVolId* out);
    int (*controllerPort)(const u8* inquiry, u8* ctlr, u8* port);
    void* pathCost;
    void* further[2];
    // 1 when the command completed; its status in status.
    int (*test)(TorvDev* native, TorvSCSIStatus* status);
    // 0 the report is in result; 1 when the INQUIRY or the vital product data could not be read.
    int (*lunPathReport)(TorvDev* native, MpTestResult* result);
    int (*fill)(const u8* inquiry, MpLunPathReport* report);
    // 0 with *result MPAP_ASSIGN_*; 1 when no memory could be had (*result stays 1).
    int (*assign)(TorvDev* native, int* result);
    int (*model)(const u8* inquiry);
};

struct MpLamDescriptor {
    u32 version;                     // 0: 1
    char name[MPAP_LAM_NAME_SIZE];   // 4
    u32 refs;                        // 68
    u32 state;                       // 72: 0 managed, 2 refused, 3 not managed
    TorvSema sema;                   // 80: "MpapLamDescriptorSema"
    u32 noDeadPathTests;             // 240: no periodic tests of its volumes' paths
    u32 thirdPartyArrays;            // 244: set when ThirdPartyArrays is
    MpLamDescriptor* next;           // 248
    MpLamOps ops;                    // 256
};
static_assert(offsetof(MpLamDescriptor, name) == 4);
static_assert(offsetof(MpLamDescriptor, refs) == 68);
static_assert(offsetof(MpLamDescriptor, state) == 72);
static_assert(offsetof(MpLamDescriptor, sema) == 80 && sizeof(TorvSema) == 160);
static_assert(offsetof(MpLamDescriptor, noDeadPathTests) == 240);
static_assert(offsetof(MpLamDescriptor, thirdPartyArrays) == 244);
static_assert(offsetof(MpLamDescriptor, next) == 248);
static_assert(offsetof(MpLamDescriptor, ops) == 256);
static_assert(sizeof(MpLamDescriptor) == 352);  // the slots, then padding to the semaphore's alignment
static_assert(offsetof(MpLamOps, test) == 6 * sizeof(void*));
static_assert(sizeof(MpLamOps) == 11 * sizeof(void*));

}  // namespace MP_NS
