// What a host uses to put devices under the base and to send them requests: native path devices
// over a target, their removal, the device list, and host requests (IRPs from user programs).
// Extension drivers never include this header.
//
// Device arrival and removal are PnP work: they run on the base's PnP thread in the order they
// were asked for, so a test waits for them with TorvBaseWaitIdle. Attach native devices after
// TorvBaseInitExtensions; remove them (and wait) before TorvBaseFiniExtensions.
#pragma once

#include "nt/nt_irp.h"
#include "torv.h"
#include "torv_target.h"

// ---- Native path devices -----------------------------------------------------------------------
// The owner name of native device ids: the base's own.
#define TORV_NATIVE_ID_OWNER "vyre"
// Seconds between the attempts of a removal whose Unrecognize refuses, on the base clock.
#define TORV_REMOVE_RETRY_SECONDS 1
// Block size of the READ(10)/WRITE(10) that an IRP_MJ_READ or IRP_MJ_WRITE becomes.
#define TORV_NATIVE_BLOCK_SIZE 512

// A native device over one I_T_L nexus: id kind 1 with owner "vyre", format 1, the bus at 32,
// the target at 40 and the LUN at 48; a new user device number; name is the device-name text
// ("Bus %u Tgt %s Lun %s" when NULL). It is offered to the registered extensions in
// registration order until one's Recognize claims it. NULL when ops has no Execute or the nexus
// is already attached. ops and context stay in use until the device is removed.
TorvDev* TorvBaseAttachNative(u32 bus, u64 target, u64 lun, const TorvTargetOps* ops, void* context,
                              const char* name);
// PnP removal. At once: commands waiting for a later answer end as not sent (TORV_CMD_NOT_SENT),
// new ones end so without reaching the target, and the target is not called again once this
// returns. Then, on the PnP thread, the claimer's Unrecognize runs; while it refuses (answers a
// device) it is tried again every TORV_REMOVE_RETRY_SECONDS on the base clock. The device leaves
// the device list when it is released. 0 started; 1 not a native device, or already removing.
// A device the base took out itself (its remove command, 111) is forgotten, so that the base's
// add command cannot bring it back: 0.
int TorvBaseRemoveNative(TorvDev* native);
// The attached native device of that nexus, NULL when none.
TorvDev* TorvBaseFindNative(u32 bus, u64 target, u64 lun);
// The physical-device-object name of a native device, "\Device\%08x" of its user device
// number: what the base's native-device list (command 0x4002) names a disk by.
void TorvBaseNativeObjectName(TorvDev* native, char* out, u32 size);
// The live native devices grouped with a device (the paths of a volume), up to max into out;
// answers how many there are. What the base's native-device list (command 0x4002) gives.
u32 TorvBaseNativesOf(TorvDev* device, TorvDev** out, u32 max);

// ---- The device list ---------------------------------------------------------------------------
// A device pointer stays valid until TorvBaseIoStop: once the device has left the list it answers
// as gone (no id record, not exported, no claimer; TorvHostSubmit refuses it).
enum : u32 {
    TORV_LIST_ALL = 0,  // every live device, in creation order
    TORV_LIST_TOP = 1,  // the devices a host serves: native or exported, and claimed by nobody
};
// Up to max devices into out; answers how many there are.
u32 TorvBaseListDevices(u32 which, TorvDev** out, u32 max);
int TorvBaseDeviceIsNative(TorvDev* device);
int TorvBaseDeviceIsExported(TorvDev* device);
// The extension whose Recognize claimed the device, and the device it answered; NULL when none.
TorvExtension* TorvBaseDeviceClaimer(TorvDev* device);
TorvDev* TorvBaseDeviceUpper(TorvDev* device);
// Requests that arrived on the device and are unfinished.
u32 TorvBaseDeviceOpenRequests(TorvDev* device);
// UlkStartDevice calls not yet matched by UlkStopDevice.
u32 TorvBaseDeviceStartCount(TorvDev* device);
// Sets the user-visible name text (when name is not NULL) and disk number of the device's id.
void TorvBaseSetUserDevice(TorvDev* device, const char* name, u32 diskNumber);
// The devices in a group, up to max into out; answers how many there are.
u32 TorvBaseGroupDevices(UlkDeviceGroup group, TorvDev** out, u32 max);
// Calls the owner's UnconfigDeviceId for the id's exported device: NULL when there was none or it
// is gone, the device when the owner refuses.
TorvDev* TorvBaseUnconfigDeviceId(const UlkDeviceId* id);

// ---- Host requests -----------------------------------------------------------------------------
// The IRP is presented to the device's layer as the drivers below the disk class driver see it:
// its current stack location says what is asked (IRP_MJ_SCSI with an SRB, IRP_MJ_READ/WRITE with
// the data at UserBuffer, IRP_MJ_DEVICE_CONTROL with the pass-through record in SystemBuffer in
// the 64-bit layout, IRP_MJ_PNP ...). The IRP stays the caller's; the base sets its IoStatus.
typedef void (*TorvHostDoneFunc)(IRP* irp, NTSTATUS status, void* context);
// Sends a request of that kind (0 needs an IRP; 1 to 3 may go without) to a native or exported
// device. Without done: waits, as a synchronous sender (the request's SyncSema is set), and
// answers the final status. With done: answers STATUS_PENDING at once and calls done on a
// completion thread when the request is finished. A device that is gone or not exported answers
// STATUS_NO_SUCH_DEVICE and runs no callback; a malformed call STATUS_INVALID_PARAMETER.
NTSTATUS TorvHostSubmit(TorvDev* device, IRP* irp, u32 kind, TorvHostDoneFunc done, void* context);
// A device-usage notification (type DeviceUsageTypePaging, ...Hibernation or ...DumpFile) sent
// synchronously through the device's stack; every device on the way that sees it succeed counts
// it in TorvDev::Usage (in path: +1, else -1 down to 0).
NTSTATUS TorvHostRaiseUsageNotification(TorvDev* device, DEVICE_USAGE_NOTIFICATION_TYPE type, int inPath);

// ---- Stop --------------------------------------------------------------------------------------
// Stops the base's completion and PnP threads and forgets every device, id and group without
// calling the extensions. TorvBaseStop runs it after the extensions' Fini.
void TorvBaseIoStop(void);
