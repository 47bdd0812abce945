// The machine fixture of the Mpap tests: VyreMPAP booted in-process on the virtual clock over the
// dual-controller arrays ("hsg0": DEC HSG80 and "hsv0": HP HSV110, ports, B-0, B-1, LUN 0
// owned by A and LUN 1 by B, two host buses), with the "Lam" key written before the boot.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../support/lam_machine_fixture.h"
#include "mpap_fork.h"
#include "sim_hphsx.h"

#define MPAP_LAM_KEY TORV_TEST_LAM_KEY

inline constexpr u64 kMpapSecond = 1000000000ull;

class MpapMachineTest : public LamMachineTest {
protected:
    MpapMachineTest() { drivers_ = {"VyreMPAP"}; }

    // The ManagedLams entries of the Lam key, when given.
    std::optional<std::vector<const char*>> managedLams_ = std::vector<const char*>{"hphsx"};
    // Array ports ("hsg0", "A-0") that no host bus sees.
    std::vector<std::pair<std::string, std::string>> unseen_;

    void Boot() {
        OpenRegistry("mpap-e2e");
        if (HasFatalFailure()) return;
        if (lamKey_ && managedLams_) SetMultiString(MPAP_LAM_KEY, "ManagedLams", *managedLams_);
        SimHphsxNetwork(&network_);
        for (SimBusDesc& bus : network_.Buses) {
            std::erase_if(bus.Sees, [this](const SimSeesDesc& sees) {
                return std::find(unseen_.begin(), unseen_.end(), std::make_pair(sees.Array, sees.Port)) != unseen_.end();
            });
        }
        BootMachine();
        if (booted_) TorvBaseWaitIdle();
    }

    // The path record of a native device, NULL where Mpap did not claim it.
    static mpap::MpDevice* PathOf(const std::string& name) { return ClaimingPath<mpap::MpDevice>(PathIndex(name)); }
    // The volume of a LUN, found through any claimed path of it.
    static mpap::MpVol* Vol(const std::string& array, u32 lun) {
        const std::string suffix = ":lun" + std::to_string(lun);
        for (const SimPathInfo& info : TorvMachinePaths()) {
            if (info.Name.rfind("bus0:" + array + ":", 0) != 0 || !info.Name.ends_with(suffix)) continue;
            if (mpap::MpDevice* path = PathOf(info.Name)) return path->vol;
        }
        return nullptr;
    }
    static u32 ClaimedCount() {
        u32 count = 0;
        for (size_t i = 0; i < TorvMachinePaths().size(); i++) count += PathOf(TorvMachinePaths()[i].Name) != nullptr;
        return count;
    }
    static i32 Owner(mpap::MpVol* vol) {
        TorvGetLock(&vol->MpVolLock);
        i32 owner = vol->ownerKnown ? vol->activeGroup : -1;
        TorvPutLock(&vol->MpVolLock);
        return owner;
    }
    static u32 SimArray(const char* name) { return SimFindArray(TorvMachineNetwork(), name); }
    static u32 SimOwner(const char* array, u32 lun) {
        u32 owner = 9, defaultOwner = 9;
        EXPECT_EQ(SimGetLunOwner(TorvMachineNetwork(), SimArray(array), lun, &owner, &defaultOwner), 0);
        return owner;
    }
    // Both ports of a controller of an array up or down.
    static void SetCtlrLinks(const char* array, char ctlr, bool up) {
        for (int port = 0; port < 2; port++) {
            std::string name = std::string(array) + ":" + ctlr + "-" + std::to_string(port);
            ASSERT_EQ(TorvMachineSetLink(name.c_str(), up ? 1 : 0), 0) << name;
        }
    }
    static std::vector<std::vector<std::string>> Events(u32 messageId) {
        std::vector<std::vector<std::string>> found;
        for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
            if (entry.MessageId == messageId) found.push_back(entry.Strings);
        }
        return found;
    }
    // Whether a trace line holds the text.
    static bool Traced(const std::string& text) {
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
            if (line.Text.find(text) != std::string::npos) return true;
        }
        return false;
    }
};
