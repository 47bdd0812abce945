// Commands sent straight down native paths of the machine, as another host (or this one, before
// the driver's own) would send them.
#pragma once

#include <cstring>
#include <string>

#include "mpap_machine.h"
#include "torv_ext_shared.h"

// A 10-byte command down the named native path, past the nexus's unit attention; its status.
inline TorvSCSIStatus MpapSendOn(const std::string& path, const u8 (&cdb)[10], void* data, u32 length, u32 flags) {
    TorvSCSIRequest request{};
    std::memcpy(request.Cdb, cdb, sizeof cdb);
    request.CdbLength = sizeof cdb;
    request.Flags = flags;
    request.Data = data;
    request.DataLength = length;
    TorvSCSIStatus status{};
    const std::vector<SimPathInfo>& paths = TorvMachinePaths();
    TorvDev* native = nullptr;
    for (size_t i = 0; i < paths.size(); i++) {
        if (paths[i].Name == path) native = TorvMachineNatives()[i];
    }
    EXPECT_NE(native, nullptr) << "no path " << path;
    for (int attempt = 0; native != nullptr && attempt < 4; attempt++) {
        TorvSendSCSIAndWait(native, &request, &status);
        if (!(status.ScsiStatus == 0x02 && status.Sense[2] == 0x06)) break;
    }
    return status;
}

// PERSISTENT RESERVE OUT (type 6) with the reservation key and the service-action key; the SCSI
// status.
inline u32 MpapProOutOn(const std::string& path, u8 action, u64 key, u64 serviceActionKey) {
    u8 list[24] = {};
    for (int i = 0; i < 8; i++) {
        list[i] = static_cast<u8>(key >> (56 - 8 * i));
        list[8 + i] = static_cast<u8>(serviceActionKey >> (56 - 8 * i));
    }
    const u8 cdb[10] = {0x5F, action, 0x06, 0, 0, 0, 0, 0, sizeof list, 0};
    return MpapSendOn(path, cdb, list, sizeof list, TORV_SCSI_DATA_OUT).ScsiStatus;
}

// Each nexus reports its power-on unit attention first, to a command that the array then does
// not carry out: a TEST UNIT READY down every native path takes it, so that what is counted or
// chosen afterwards is not bent by it.
inline void MpapTakeUnitAttentions() {
    for (TorvDev* native : TorvMachineNatives()) {
        if (native == nullptr) continue;
        TorvSCSIRequest ready{};
        ready.CdbLength = 6;
        TorvSCSIStatus status{};
        TorvSendSCSIAndWait(native, &ready, &status);
    }
}
