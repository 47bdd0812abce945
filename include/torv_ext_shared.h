// Small pieces that several extension drivers share: the log filter every driver's log client
// uses, one SCSI request sent on a device and waited for, the CDB of a SCSI pass-through
// request's record, and the request kinds every extension passes alike.
#pragma once

#include <cstring>

#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "torv.h"
#include "vyre_types.h"

// 1 suppresses a message above the extension's level limit or whose event bits it does not map.
inline int TorvExtensionLogFilter(const TorvExtension* extension, u32 level, u64 eventBits) {
    if (level > extension->LogLevelLimit)
        return 1;
    if (eventBits != 0 && (eventBits & extension->LogEventMask) == 0)
        return 1;
    return 0;
}

// Sends the request on the device and waits for its outcome: false when no request could be made.
inline bool TorvSendSCSIAndWait(TorvDev* device, const TorvSCSIRequest* request, TorvSCSIStatus* status) {
    Tirp* t = TorvCreateSCSITirp(device, request);
    if (t == nullptr)
        return false;
    TorvDispatch(device, t);
    TorvGetSCSIStatus(t, status);
    TorvDestroySCSITirp(t);
    return true;
}

// The CDB of a SCSI pass-through record (buffered or direct) in the system buffer. The record's
// Length tells the sender's layout (the 32-bit one, CDB at 28, from a 32-bit program; the 64-bit
// one, CDB at 36, otherwise), and the input must hold the whole record of that layout: a shorter
// one carries no CDB to read. NULL when there is none.
inline u8* TorvPassThroughCdb(void* systemBuffer, u32 inputLength) {
    static_assert(sizeof(SCSI_PASS_THROUGH) == sizeof(SCSI_PASS_THROUGH_DIRECT));
    static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb));
    static_assert(sizeof(SCSI_PASS_THROUGH32) == sizeof(SCSI_PASS_THROUGH_DIRECT32));
    static_assert(offsetof(SCSI_PASS_THROUGH32, Cdb) == offsetof(SCSI_PASS_THROUGH_DIRECT32, Cdb));
    auto* buffer = static_cast<u8*>(systemBuffer);
    if (buffer == nullptr || inputLength < sizeof(USHORT))
        return nullptr;
    USHORT length;
    std::memcpy(&length, buffer, sizeof length);
    if (length == sizeof(SCSI_PASS_THROUGH) && inputLength >= sizeof(SCSI_PASS_THROUGH))
        return buffer + offsetof(SCSI_PASS_THROUGH, Cdb);
    if (length == sizeof(SCSI_PASS_THROUGH32) && inputLength >= sizeof(SCSI_PASS_THROUGH32))
        return buffer + offsetof(SCSI_PASS_THROUGH32, Cdb);
    return nullptr;
}

// The kinds every extension answers alike before it looks at a host request: the base's own
// kinds succeed untouched, and a control request goes down to the device below with the
// extension's completion hook. False for a host request, which is the extension's to handle.
inline bool TorvExtensionPassBaseKinds(Tirp* t, TorvDev* below, int (*done)(Tirp* request)) {
    switch (t->Kind) {
    case TIRP_KIND_BASE1:
    case TIRP_KIND_BASE2:
        TorvSucceedTirp(t);
        return true;
    case TIRP_KIND_CONTROL:
        TorvTirpFrame(t)->Done = done;
        TorvDispatch(below, t);
        return true;
    default:
        return false;
    }
}
