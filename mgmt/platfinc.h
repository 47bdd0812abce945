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
