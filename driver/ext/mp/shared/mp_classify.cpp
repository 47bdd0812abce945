/*
 * Sorts a host request into a class record by looking at ever finer detail: first the IRP major
 * function, then the SRB function or I/O control code through two tables, and for SCSI commands
 * the CDB itself. The tables yield bit masks that one helper turns into record fields, while SCSI
 * commands set their fields directly. Only the usage counts outlive a request. A copied parameter
 * list belongs to the request, so its pointer must reach MpFreeRequestExtras before the record is
 * classified again. The final outcome is chosen later from the same record, once the attempts are
 * over.
 */
#include "mp_classify.h"

#include <cstring>

#include "mp_saved_result.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_kernel.h"
#include "nt/nt_scsi.h"
#include "torv_ext_shared.h"

namespace MP_NS {

#define MP_TAG_USAGE MP_PROFILE_MEM_TAG('U', 's')
#define MP_TAG_PR_OUT MP_PROFILE_MEM_TAG('P', 'r')

// The classes a request can be given, as table values.
enum : u32 {
    // Each class is its own bit, so a table row can combine several with OR.
    MP_CLASS_LOCAL_ONLY = 0x1,
    MP_CLASS_CONTROL = 0x2,
    MP_CLASS_SUCCEED_UNSENT = 0x4,
    MP_CLASS_EVERY_PATH = 0x8,     // everyPath, deadOk, noRetest, keepResult and control
    MP_CLASS_UNKNOWN_NOTE = 0x10,  // a function this driver does not know what to do with
    MP_CLASS_EXECUTE_SCSI = 0x20,  // classified further by its CDB
    MP_CLASS_PASS_THROUGH = 0x40,  // the CDB of a SCSI pass-through record
    MP_CLASS_ANY_SP = 0x80,        // either storage processor serves it
    MP_CLASS_BUS_RESET = 0x100,    // the reservations of the volume are checked before it goes on
};

// One row of a lookup table; code is an SRB function in one table and an I/O control code in the
// other.
struct MpClassRow {
    u32 code;
    u32 classes;
};

// SRB functions (byte 2 of the request block).
static const MpClassRow MpSrbFunctionClasses[] = {
    {SRB_FUNCTION_EXECUTE_SCSI, MP_CLASS_EXECUTE_SCSI},
    {SRB_FUNCTION_IO_CONTROL, MP_CLASS_LOCAL_ONLY | MP_CLASS_CONTROL},
    {SRB_FUNCTION_RECEIVE_EVENT, MP_CLASS_LOCAL_ONLY | MP_CLASS_CONTROL},
    {SRB_FUNCTION_RELEASE_QUEUE, MP_CLASS_LOCAL_ONLY | MP_CLASS_SUCCEED_UNSENT | MP_CLASS_CONTROL},
    {SRB_FUNCTION_FLUSH_QUEUE, MP_CLASS_LOCAL_ONLY | MP_CLASS_SUCCEED_UNSENT | MP_CLASS_CONTROL},
    {SRB_FUNCTION_SHUTDOWN, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_FLUSH, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_ABORT_COMMAND, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_RELEASE_RECOVERY, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_RESET_BUS, MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP | MP_CLASS_BUS_RESET},
    {SRB_FUNCTION_RESET_DEVICE, MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP},
    {SRB_FUNCTION_TERMINATE_IO, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_LOCK_QUEUE, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_UNLOCK_QUEUE, MP_CLASS_EVERY_PATH},
    {SRB_FUNCTION_WMI,
     MP_CLASS_LOCAL_ONLY | MP_CLASS_CONTROL | MP_CLASS_UNKNOWN_NOTE | MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP |
         MP_CLASS_BUS_RESET},
};

// Device I/O control codes.
static const MpClassRow MpIoctlClasses[] = {
    {IOCTL_SCSI_RESCAN_BUS, MP_CLASS_EVERY_PATH},
    {IOCTL_STORAGE_RESET_BUS, MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP | MP_CLASS_BUS_RESET},
    {IOCTL_STORAGE_BREAK_RESERVATION, MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP | MP_CLASS_BUS_RESET},
    {OBSOLETE_IOCTL_STORAGE_RESET_BUS, MP_CLASS_EVERY_PATH | MP_CLASS_ANY_SP},
    {IOCTL_SCSI_GET_INQUIRY_DATA, MP_CLASS_ANY_SP},
    {IOCTL_SCSI_PASS_THROUGH, MP_CLASS_PASS_THROUGH},
    {IOCTL_SCSI_PASS_THROUGH_DIRECT, MP_CLASS_PASS_THROUGH},
    {IOCTL_SCSI_MINIPORT, MP_CLASS_LOCAL_ONLY | MP_CLASS_CONTROL},
    {IOCTL_DISK_GET_DRIVE_GEOMETRY, MP_CLASS_LOCAL_ONLY | MP_CLASS_CONTROL},
};

// Linear search in which the first matching row wins. A code without a row yields 0, which sets no
// field and leaves the request with its default class.
static u32 MpClassesOf(const MpClassRow* rows, u32 count, u32 code) {
    for (u32 i = 0; i < count; i++) {
        if (rows[i].code == code) {
            return rows[i].classes;
        }
    }
    return 0;
}

// Only sets fields, so earlier findings survive. MP_CLASS_EXECUTE_SCSI and MP_CLASS_PASS_THROUGH
// have no branch here because MpClassifyHostRequest acts on them itself.
static void MpApplyClasses(MpRequestClass* r, u32 classes) {
    if (classes & MP_CLASS_LOCAL_ONLY) {
        r->localOnly = 1;
    }
    if (classes & MP_CLASS_CONTROL) {
        r->control = 1;
    }
    if (classes & MP_CLASS_SUCCEED_UNSENT) {
        r->succeedUnsent = 1;
    }
    if (classes & MP_CLASS_ANY_SP) {
        r->anySp = 1;
    }
    if (classes & MP_CLASS_BUS_RESET) {
        r->busReset = 1;
    }
    if (classes & MP_CLASS_UNKNOWN_NOTE) {
        DbgPrint("What the heck is this function\n");
    }
    // This class already implies control, so rows that carry it need not name MP_CLASS_CONTROL as
    // well.
    if (classes & MP_CLASS_EVERY_PATH) {
        r->everyPath = 1;
        r->deadOk = 1;
        r->noRetest = 1;
        r->keepResult = 1;
        r->control = 1;
    }
}

// Back to the state before classification.
static void MpClearClassification(MpRequestClass* r) {
    *r = MpRequestClass{};
    // The one field whose default is not zero: a request counts as non-paging until
    // MpClassifyPaging finds a paging flag in the IRP.
    r->notPaging = 1;
}

static void MpClassifyPaging(MpRequestClass* r, const IRP* irp) {
    if (irp->Flags & (IRP_PAGING_IO | IRP_SYNCHRONOUS_PAGING_IO)) {
        r->notPaging = 0;
    }
}

// Returns 1 only when the request must be completed at once, else 0. The first switch picks out
// commands that need special handling and mostly returns early; what is left reaches the second
// switch, which recognises plain reads and writes.
static int MpClassifyExecuteScsi(MpRequestClass* r, const IRP* irp, SCSI_REQUEST_BLOCK* srb) {
    MpClassifyPaging(r, irp);
    u8* cdb = srb->Cdb;
    if (cdb[0] == 0x12) {  // INQUIRY
        r->anySp = 1;
    }
    switch (cdb[0]) {
    case 0x16:  // RESERVE(6): emulated across the paths
    case 0x17:  // RELEASE(6)
        r->scsi2 = 1;
        r->scsi2Release = cdb[0] == 0x17 ? 1 : 0;
        return 0;
    case 0x3B:  // WRITE BUFFER and READ BUFFER: chain tags
    case 0x3C:
        // Points into the host's SRB rather than at a copy, so it is usable only as long as that
        // SRB exists.
        r->cdb = cdb;
        return 0;
    case 0x5F:  // PERSISTENT RESERVE OUT: REGISTER, REGISTER AND IGNORE EXISTING KEY
        if (cdb[1] == 0x00 || cdb[1] == 0x06) {
            r->cdb = cdb;
            // The two return conventions are opposite: 0 here means the copy could not be
            // allocated, while this function answers 1 for a request that is finished. prOutList
            // is still NULL at that point, so clearing the record loses no memory.
            if (MpSavePrOutList(&r->prOutList, cdb, srb->DataBuffer, srb->DataTransferLength) == 0) {
                MpClearClassification(r);
                return 1;
            }
            return 0;
        }
        // Other service actions go on to the second switch, match nothing there and stay unmarked.
        break;
    default:
        break;
    }
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88:  // READ(6, 10, 16)
        r->isRead = 1;
        r->xferBytes = static_cast<i32>(srb->DataTransferLength);
        // An SRB with a CDB length of 0 is not counted as a read or write, although its opcode
        // byte says so.
        r->readWrite = srb->CdbLength != 0;
        break;
    case 0x0A: case 0x2A: case 0x8A:  // WRITE(6, 10, 16)
        r->xferBytes = static_cast<i32>(srb->DataTransferLength);
        r->readWrite = srb->CdbLength != 0;
        break;
    default:
        break;
    }
    return 0;
}

// Device-usage counts of the arrival record, by notification type.
static void MpCountUsage(u32* counts, const IO_STACK_LOCATION* stack) {
    u32 slot;
    switch (stack->Parameters.UsageNotification.Type) {
    case DeviceUsageTypePaging:
        slot = MP_USAGE_PAGING;
        break;
    case DeviceUsageTypeDumpFile:
        slot = MP_USAGE_DUMP;
        break;
    case DeviceUsageTypeHibernation:
        slot = MP_USAGE_HIBERNATION;
        break;
    default:
        return;
    }
    u32* count = &counts[slot];
    // The counts are unsigned, so taking 1 from 0 would wrap to 4294967295 and make the device
    // look heavily used.
    if (stack->Parameters.UsageNotification.InPath) {
        (*count)++;
    } else if (*count > 0) {
        (*count)--;  // a removal without its arrival leaves the count at 0
    }
}

// Every-path requests that the device's usage depends on. The counts are allocated on the
// first one; without memory the request goes on uncounted.
static void MpClassifyDeviceRequest(MpRequestClass* r, u32** usage, const IO_STACK_LOCATION* stack,
                                    int usageNotification) {
    // Applied before the counts are looked at, so a missing record or a failed allocation does not
    // change the class.
    MpApplyClasses(r, MP_CLASS_EVERY_PATH);
    if (usage == nullptr) {
        return;
    }
    if (*usage == nullptr) {
        *usage = static_cast<u32*>(
            TorvPlatformMalloc(MP_USAGE_SLOTS * sizeof(u32), TORV_MEM_CLASS_ZERO, MP_TAG_USAGE));
    }
    if (usageNotification && *usage != nullptr) {
        MpCountUsage(*usage, stack);
    }
}

// The record is reset first, so even the early returns leave defined values. Without an IRP or a
// stack location, the request keeps those defaults and 0 is returned.
int MpClassifyHostRequest(const Tirp* request, u32** usage, MpRequestClass* r) {
    MpClearClassification(r);
    IRP* irp = static_cast<IRP*>(request->HostRequest);
    IO_STACK_LOCATION* stack = irp == nullptr ? nullptr : IoGetCurrentIrpStackLocation(irp);
    if (stack == nullptr) {
        return 0;
    }
    // The base counts a request as a read or write only at a current location in the stack.
    int located = irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount;
    switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL: {
        SCSI_REQUEST_BLOCK* srb = stack->Parameters.Scsi.Srb;
        if (srb == nullptr) {
            return 0;
        }
        u32 classes = MpClassesOf(MpSrbFunctionClasses, ULK_ARRAY_SIZE(MpSrbFunctionClasses), srb->Function);
        if (classes & MP_CLASS_EXECUTE_SCSI) {
            int finished = MpClassifyExecuteScsi(r, irp, srb);
            // Both sides are 0 or 1, so this keeps the mark only if both hold. With StackCount 3,
            // locations 1 to 3 qualify; 0 and 4 clear it.
            r->readWrite &= static_cast<u32>(located);
            return finished;
        }
        MpApplyClasses(r, classes);
        return 0;
    }
    case IRP_MJ_DEVICE_CONTROL: {
        u32 code = stack->Parameters.DeviceIoControl.IoControlCode;
        u32 classes = MpClassesOf(MpIoctlClasses, ULK_ARRAY_SIZE(MpIoctlClasses), code);
        if (classes & MP_CLASS_PASS_THROUGH) {
            r->cdb = TorvPassThroughCdb(irp->AssociatedIrp.SystemBuffer, stack->Parameters.DeviceIoControl.InputBufferLength);
        }
        MpApplyClasses(r, classes);
        return 0;
    }
    case IRP_MJ_FLUSH_BUFFERS:
    case IRP_MJ_SHUTDOWN:
        // The 0 keeps MpCountUsage away from the stack parameters, which are a union and hold no
        // usage notification for these functions.
        MpClassifyDeviceRequest(r, usage, stack, 0);
        return 0;
    case IRP_MJ_PNP:
        if (stack->MinorFunction == IRP_MN_DEVICE_USAGE_NOTIFICATION) {
            MpClassifyDeviceRequest(r, usage, stack, 1);
        }
        return 0;
    case IRP_MJ_READ:
    case IRP_MJ_WRITE:
        MpClassifyPaging(r, irp);
        // Only readWrite and the paging state are set on this route; isRead and xferBytes keep
        // their zeros.
        r->readWrite = static_cast<u32>(located);
        return 0;
    default:
        return 0;
    }
}

// Writes these five fields and nothing else, so the caller must hand in a record already
// initialised. Unlike MP_CLASS_EVERY_PATH it does not set keepResult.
void MpClassifyControlRequest(MpRequestClass* out, u32 anySp) {
    out->everyPath = 1;
    out->deadOk = 1;
    out->noRetest = 1;
    out->control = 1;
    out->anySp = anySp;
}

void MpSetFinalOutcome(Tirp* request, u32* restore, const MpSavedResult* saved, u32 attempts,
                       const MpRequestClass* cls) {
    // A saved success takes precedence over later attempts: if one path succeeded and the next
    // failed, the request still goes up with the success. With nothing saved and, say, 2 attempts
    // made, neither branch runs.
    if (*restore) {
        *restore = 0;
        MpRestoreHostResult(request, saved);
    } else if (attempts == 0) {
        if (cls->succeedUnsent) {
            TorvSucceedTirp(request);
        } else {
            TorvFailTirp(request);
        }
    }
}

// Takes the addresses of the pointers so that it can null them, which makes a second call
// harmless.
void MpFreeRequestExtras(u64** pagingSince, u8** prOutList) {
    if (*pagingSince != nullptr) {
        TorvPlatformFree(*pagingSince);
        *pagingSince = nullptr;
    }
    if (*prOutList != nullptr) {
        TorvPlatformFree(*prOutList);
        *prOutList = nullptr;
    }
}

// Writes *list only when a copy was made, so the caller must set it to NULL beforehand to tell a
// saved list from a command that needs none.
int MpSavePrOutList(u8** list, const u8* cdb, const void* data, u32 length) {
    // Only REGISTER (0) and REGISTER AND IGNORE EXISTING KEY (6) are fanned out and saved.
    if (cdb[0] != 0x5F || (cdb[1] != 0x00 && cdb[1] != 0x06)) {
        return 1;
    }
    // At least MP_PR_OUT_LIST_SIZE bytes are allocated, so a reader of the full list stays in
    // bounds. A length of 8 gives 24 bytes: 8 copied, 16 left zero.
    u32 size = ULK_MAX(length, (u32)MP_PR_OUT_LIST_SIZE);
    u8* copy = static_cast<u8*>(TorvPlatformMalloc(size, TORV_MEM_CLASS_ZERO, MP_TAG_PR_OUT));
    if (copy == nullptr) {
        return 0;
    }
    // A request that claims a list but carries no buffer keeps an all-zero one.
    if (data != nullptr) {
        std::memcpy(copy, data, ULK_MIN(length, (u32)MP_PR_OUT_LIST_SIZE));
    }
    *list = copy;
    return 1;
}

}  // namespace MP_NS
