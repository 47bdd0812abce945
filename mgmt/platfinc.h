// The platform layer of the management library: its own management-command sender guarded by a
// one-time administrator check, the device-name conversions over the base driver's device-number
// command, native device ids, path names, and the record comparator by device.
#pragma once

#include "libmp.h"
#include "ulk_types.h"

#define PLATF_DEVICE_PATH "\\\\?\\Torv2"

int PlatfInit(LibmpPrintFunc print, u32 context);  // 1
int PlatfClose(void);                              // 1
int PlatfRefreshConfig(void);                      // 1

// 1 when the command reached the driver (and its status, when nonzero, was delivered through the
// status pointer), 0 otherwise; a nonzero status without a status pointer is printed and gives 0.
int PlatfIocmd(const char* extension, u32 command, void* data, u32 length, u32* status);
// Nonzero when the calling user is a member of BUILTIN\Administrators.
int PlatfIsAdmin(void);

// "port%d\path%d\tgt%d\lun%d" (withTarget) or "port%d\path%d"; out holds 64 characters.
void PlatfPathName(u32 portWord, u32 target, u32 lun, int withTarget, char* out);
// harddisk<n>, c<c>t<t>d<d> or harddisk??; out holds 32 characters. 0 for a NULL buffer or when
// the base command fails, else 1.
int PlatfDeviceName(i32 number, char* out);
// 1 and the number, or 0 (an illegal name is printed).
int PlatfDeviceNumber(const char* name, i32* out);
// A kind-1 (native path) id.
void PlatfMakeNativeId(const char* extension, u32 bus, u64 target, u64 lun, UlkDeviceId* out);
// Orders records by the device of field 10: numbers when both convert, else the texts.
int PlatfCompareDeviceRecords(const char* a, const char* b);

// ---- Device installation: the pseudo disks (physical-device-object names holding "\Torv") and
// the native disks behind them, listed and changed through SetupAPI --------------------------
#include "torv_iocmd.h"
#include "win32/win_setupapi.h"

#define PLATF_PSEUDO_MARK "\\Torv"
#define PLATF_INSTALL_STATE "zqInstallState"
#define PLATF_NOT_UNDONE 0x0EBAD009u  // a change failed or waits for a reboot without saying why

// A malloc'd copy of the device's property, or NULL.
BYTE* PlatfGetDeviceProperty(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD property, DWORD* type);
// 1 and a malloc'd LAM_SCSI_ADDRESS_TEXT_SIZE-byte text, 0 when the query fails, LIBMP_NO_MEMORY.
int PlatfGetScsiAddressName(const char* objectName, char** text);
// The native disks behind a device id: 0, or LIBMP_FAILED when the command did not reach the base.
LibmpStatus PlatfGetNativeDevices(const UlkDeviceId* id, VyreNativeDeviceList* list, u32* status);
// True when the change succeeded and needs no reboot.
bool PlatfRemoveDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
bool PlatfDisableDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
bool PlatfEnableDevice(HDEVINFO set, SP_DEVINFO_DATA* device);
// Removes the pseudo disk of the id and disables (and marks) its native disks.
LibmpStatus PlatfUnmanageDevice(const UlkDeviceId* id, u32* status);
// True when the configuration snapshot's path records hold the volume of the id: it is managed.
bool PlatfInSnapshot(const UlkDeviceId* id);
// Removes the single-path pseudo disk of the id and disables (and marks) its native disk; a volume
// the snapshot holds is refused (status 0x0EBAD001) and no device changes.
LibmpStatus PlatfManageDevice(const UlkDeviceId* id, u32* status);
// Enables every device this layer marked, and takes the mark away.
LibmpStatus PlatfReenableDevices(u32* status);
