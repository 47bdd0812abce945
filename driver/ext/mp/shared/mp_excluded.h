// The excluded-device list: array volumes the administrator keeps away from multipath control,
// each named by its device id and the module it belongs to. A path whose volume key is listed is
// not claimed. Loaded from the "Lam" key at driver entry and changed by commands 70 and 71; every
// list operation runs under the module-list semaphore.
#pragma once

#include "mp_lam.h"

namespace MP_NS {

struct MpExcludedDevice {
    UlkDeviceId id;                 // the volume's id: the fork's name, kind 6 to 9, the key at 24
    char module[MP_LAM_NAME_SIZE];  // may be empty until a path of the volume is recognised
    MpExcludedDevice* next;
};
// Latest added first.
extern MpExcludedDevice* MpExcludedDevices;

// Buffer of commands 70 and 71.
struct MpExcludedDeviceEntry {
    u32 value;                      // 0: command 70: 0 add, other remove; command 71: index in
    char module[MP_LAM_NAME_SIZE];  // 4
    u32 zero;                       // 68
    UlkDeviceId id;                 // 72
};
static_assert(sizeof(MpExcludedDeviceEntry) == 136);
static_assert(offsetof(MpExcludedDeviceEntry, module) == 4);
static_assert(offsetof(MpExcludedDeviceEntry, zero) == 68);
static_assert(offsetof(MpExcludedDeviceEntry, id) == 72);

enum : u32 {
    MP_IOCMD_EXCLUDE_DEVICE = 70,
    MP_IOCMD_GET_EXCLUDED_DEVICE = 71,
};

// Lists the volume of id unless its key is listed; module may be NULL (an empty name). Ids that
// are not this extension's volume ids are dropped. Takes the list semaphore.
void MpAddExcludedDevice(const UlkDeviceId* id, const char* module);
// Takes the volume of id off the list, when it is there. Takes the list semaphore.
void MpRemoveExcludedDevice(const UlkDeviceId* id);
// Takes every entry of the module off the list, with a trace of each. List semaphore held.
void MpRemoveLamExcludedDevices(const MpLamDescriptor* module);
// Nonzero when the volume key is listed; a listed entry without a module name takes the name of
// the claiming module. List semaphore held.
int MpExcludedRefuses(const MpLamVolId* key, const MpLamDescriptor* claiming);
// The load at driver entry, after the module descriptors exist: the ExcludedDeviceList value of
// the "Lam" key, strings of a module name, a colon and the id in hexadecimal digits.
void MpReadExcludedDeviceList(void);
// Frees the list (at stop).
void MpFreeExcludedDevices(void);
// Commands 70 and 71; VYRE_CMD_NOT_RECOGNIZED for any other.
u32 MpExcludedIocmd(u32 cmd, void* data, u32 length);

// The level-4 trace "<title> (0x<length> bytes):" and the data in lines of 16 bytes.
void MpLamTraceDump(const char* title, const void* data, u32 length);

}  // namespace MP_NS
