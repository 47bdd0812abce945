// I/O request packets: the IRP with its stack locations, at the values Windows uses and with
// only the fields the drivers read.
//
// An IRP carries StackCount stack locations after its header. As in Windows, a new IRP starts
// with CurrentLocation = StackCount + 1 and no current location; the sender fills the next
// location and steps onto it (IoSetNextIrpStackLocation) once per driver level, so that the
// current location is index CurrentLocation - 1 and the top-most (the first driver's) is index
// StackCount - 1. The base never moves the current location: a request is presented the way
// the drivers below the disk class driver see it.
#pragma once

#include "nt/nt_types.h"

struct SCSI_REQUEST_BLOCK;
struct IRP;

// ---- Major and minor functions ---------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1B

// Minor functions of IRP_MJ_PNP.
#define IRP_MN_START_DEVICE 0x00
#define IRP_MN_REMOVE_DEVICE 0x02
#define IRP_MN_DEVICE_USAGE_NOTIFICATION 0x16
#define IRP_MN_SURPRISE_REMOVAL 0x17

// ---- IRP flags ---------------------------------------------------------------------------------
#define IRP_NOCACHE 0x00000001
#define IRP_PAGING_IO 0x00000002
#define IRP_ASSOCIATED_IRP 0x00000008
#define IRP_BUFFERED_IO 0x00000010
#define IRP_SYNCHRONOUS_PAGING_IO 0x00000040

#define IO_TYPE_IRP 6

enum DEVICE_USAGE_NOTIFICATION_TYPE : ULONG {
    DeviceUsageTypeUndefined = 0,
    DeviceUsageTypePaging = 1,
    DeviceUsageTypeHibernation = 2,
    DeviceUsageTypeDumpFile = 3,
};

struct IO_STATUS_BLOCK {
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(offsetof(IO_STATUS_BLOCK, Information) == 8);

struct IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            SCSI_REQUEST_BLOCK* Srb;
        } Scsi;
        struct {
            BOOLEAN InPath;
            BOOLEAN Reserved[3];
            DEVICE_USAGE_NOTIFICATION_TYPE Type;
        } UsageNotification;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PVOID DeviceObject;
    PVOID FileObject;
};

struct IRP {
    USHORT Type;  // IO_TYPE_IRP
    USHORT Size;  // bytes, stack locations included
    PVOID MdlAddress;
    ULONG Flags;
    union {
        IRP* MasterIrp;      // of an associated IRP (IRP_ASSOCIATED_IRP)
        LONG IrpCount;       // of a master IRP
        PVOID SystemBuffer;  // of a buffered request
    } AssociatedIrp;
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CHAR StackCount;
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    PVOID UserBuffer;  // the data of a read or write (this system's stand-in for its MDL)
    struct {
        struct {
            IO_STACK_LOCATION* CurrentStackLocation;
        } Overlay;
    } Tail;
};

// A zeroed IRP with stackSize stack locations and no current location; NULL when stackSize is
// not positive or memory is short.
IRP* IoAllocateIrp(CCHAR stackSize, BOOLEAN chargeQuota);
void IoFreeIrp(IRP* irp);

static inline IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) {
    return irp->Tail.Overlay.CurrentStackLocation;
}
static inline IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp) {
    return irp->Tail.Overlay.CurrentStackLocation - 1;
}
static inline void IoSetNextIrpStackLocation(IRP* irp) {
    irp->CurrentLocation--;
    irp->Tail.Overlay.CurrentStackLocation--;
}
