// A machine booted on the stand-in base over the dual-controller arrays with no driver claiming
// them, and the services the hphsx module takes bound to small test forms that record what the
// module asked for.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mpap_hphsx.h"
#include "sim_hphsx.h"
#include "torv_ext_shared.h"
#include "torv_host.h"
#include "torv_machine.h"

namespace mpap_test {

using namespace mpap;

struct Recorded {
    std::vector<std::vector<u8>> cdbs;  // every send the module made through the services
    std::vector<u32> delays;            // seconds asked
    u32 testReads = 0;
    const int* watched = nullptr;  // a caller's result, read at the first send
    int watchedAtFirstSend = -1;
    std::vector<std::string> traces;
};
inline Recorded g_recorded;

inline void Delay(u32 seconds) {
    g_recorded.delays.push_back(seconds);
    TorvClockAdvance((u64)seconds * 1000000000ull);
}

inline bool SendOnce(TorvDev* native, const TorvSCSIRequest* request, TorvSCSIStatus* status) {
    std::memset(status, 0, sizeof *status);
    if (g_recorded.watched != nullptr && g_recorded.cdbs.empty()) g_recorded.watchedAtFirstSend = *g_recorded.watched;
    g_recorded.cdbs.emplace_back(request->Cdb, request->Cdb + request->CdbLength);
    if (!TorvSendSCSIAndWait(native, request, status)) status->CmdStatus = TORV_CMD_NOT_SENT;
    return status->CmdStatus == TORV_CMD_COMPLETED && status->ScsiStatus == 0;
}

// The extension's send as the module relies on it: BUSY and TASK SET FULL re-sent 2 s apart,
// UNIT ATTENTION repeated while retries remain.
inline int Send(TorvDev* native, const TorvSCSIRequest* request, u32 retries, TorvSCSIStatus* status) {
    for (;;) {
        bool ok = SendOnce(native, request, status);
        while (!ok && status->CmdStatus == TORV_CMD_COMPLETED && (status->ScsiStatus == 0x08 || status->ScsiStatus == 0x28)) {
            Delay(2);
            ok = SendOnce(native, request, status);
        }
        bool unitAttention = status->ScsiStatus == 0x02 && status->Sense[2] == 0x06;
        if (ok || !unitAttention || retries == 0) return ok;
        retries--;
    }
}

// READ(6) of block 0, once more after a UNIT ATTENTION.
inline int TestRead(TorvDev* native) {
    g_recorded.testReads++;
    const u8 cdb[6] = {0x08, 0, 0, 0, 1, 0};
    u8 block[512];
    TorvSCSIRequest request{};
    std::memcpy(request.Cdb, cdb, sizeof cdb);
    request.CdbLength = sizeof cdb;
    request.Flags = TORV_SCSI_DATA_IN;
    request.Data = block;
    request.DataLength = sizeof block;
    TorvSCSIStatus status;
    if (SendOnce(native, &request, &status)) return 1;
    return status.ScsiStatus == 0x02 && status.Sense[2] == 0x06 && SendOnce(native, &request, &status);
}

inline void Trace(u32, u32, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    g_recorded.traces.push_back(line);
}

class HphsxArrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_recorded = Recorded{};
        SimHphsxNetwork(&network_);
        TorvMachineOptions options{};
        options.Network = &network_;
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        // Each nexus's power-on unit attention, taken before the tests look.
        TorvSCSIRequest request{};  // TEST UNIT READY
        request.CdbLength = 6;
        for (TorvDev* native : TorvMachineNatives()) {
            TorvSCSIStatus status;
            SendOnce(native, &request, &status);
        }
        g_recorded = Recorded{};
        const MpapHphsxServices services = {Send, TestRead, Delay, Trace};
        MpapHphsxBind(&services);
    }
    void TearDown() override { TorvMachineShutdown(); }

    // The native device of "bus<b>:<array>:<port>:lun<l>".
    static TorvDev* Native(const std::string& name) {
        const std::vector<SimPathInfo>& paths = TorvMachinePaths();
        for (size_t i = 0; i < paths.size(); i++)
            if (paths[i].Name == name) return TorvMachineNatives()[i];
        ADD_FAILURE() << "no path " << name;
        return nullptr;
    }
    static u32 Array(const char* name) { return SimFindArray(TorvMachineNetwork(), name); }
    static u32 Owner(const char* array, u32 lun) {
        u32 owner = 9, defaultOwner = 9;
        SimGetLunOwner(TorvMachineNetwork(), Array(array), lun, &owner, &defaultOwner);
        return owner;
    }
    static void SetMoves(const char* array, u32 mode, u64 delayNs) {
        SimHphsxState state{mode, 0, delayNs};
        ASSERT_EQ(SimSetFamilyState(TorvMachineNetwork(), Array(array), &state, sizeof state), 0);
    }
    // A fault rule on one path's commands of one opcode.
    static u64 Fault(const char* array, const char* port, u32 lun, int opcode, u32 kind, u32 count, u8 key = 0,
                     u8 asc = 0, u8 ascq = 0) {
        SimNetwork* net = TorvMachineNetwork();
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, 0), Array(array), SimFindPort(net, Array(array), port), lun};
        rule.Opcode = opcode;
        rule.Count = count;
        rule.Kind = kind;
        rule.SenseKey = key;
        rule.Asc = asc;
        rule.Ascq = ascq;
        return SimAddFault(net, rule);
    }
    static size_t Sent(u8 opcode) {
        size_t n = 0;
        for (const auto& cdb : g_recorded.cdbs) n += !cdb.empty() && cdb[0] == opcode;
        return n;
    }

    SimNetworkDesc network_;
    const std::vector<std::string> drivers_{};
};

}  // namespace mpap_test
