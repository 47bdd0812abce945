// The I/O manager's named device objects: what a driver reaches by name with
// IoGetDeviceObjectPointer. Only the leading fields of Windows' records are kept.
#pragma once

#include "nt/nt_types.h"

#define IO_TYPE_DEVICE 3
#define IO_TYPE_FILE 5

// The name of the base's control device, which a driver opens before it sends the base
// commands of its own.
#define TORV_CONTROL_DEVICE_NAME u"\\Device\\Torvnet"

struct DEVICE_OBJECT {
    USHORT Type;                  // IO_TYPE_DEVICE
    USHORT Size;                  // bytes
    LONG ReferenceCount;
    DRIVER_OBJECT* DriverObject;  // NULL: the base's own
};
static_assert(offsetof(DEVICE_OBJECT, Size) == 2);
static_assert(offsetof(DEVICE_OBJECT, ReferenceCount) == 4);
static_assert(offsetof(DEVICE_OBJECT, DriverObject) == 8);

struct FILE_OBJECT {
    USHORT Type;                  // IO_TYPE_FILE
    USHORT Size;                  // bytes
    DEVICE_OBJECT* DeviceObject;  // the device the file object was opened on
};
static_assert(offsetof(FILE_OBJECT, Size) == 2);
static_assert(offsetof(FILE_OBJECT, DeviceObject) == 8);

// The device object named objectName (compared without case) and a file object opened on it.
// The base keeps one file object per device for the life of the process: a caller may hold both
// pointers as long as it runs and has nothing to release. An unknown name answers
// STATUS_OBJECT_NAME_NOT_FOUND and leaves both out pointers as they were.
NTSTATUS IoGetDeviceObjectPointer(UNICODE_STRING* objectName, ACCESS_MASK desiredAccess, FILE_OBJECT** fileObject,
                                  DEVICE_OBJECT** deviceObject);
