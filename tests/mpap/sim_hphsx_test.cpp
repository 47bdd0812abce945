// The simulated dual-controller arrays: their network, the checks of their description, each
// controller's view in the INQUIRY data, the pages through both controllers, and ownership
// moved by START STOP UNIT, at once, late or never.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim_hphsx.h"

namespace {

// Builds a simulated network, sends SCSI commands straight to a named controller port, and checks
// the replies and the resulting LUN owner. Each test creates its own Sim, so ownership moved in
// one does not reach another. The helpers turn names into indices and funnel commands through Run;
// Inquiry, ReadWorks and Start only choose the CDB. Time is the field now, which the network reads
// through a pointer, so a test advances it by hand and the object must stay in place while the
// network lives.
struct Sim {
    SimNetwork* net = nullptr;
    u32 host = 0;
    u64 now = 1000;
    Sim() {
        SimNetworkDesc desc;
        SimHphsxNetwork(&desc);
        std::string error;
        net = SimCreateNetwork(desc, &error);
        EXPECT_NE(net, nullptr) << error;
        // The callback reads now afresh at each call, so adding to sim.now is enough to make a
        // delayed move fall due.
        SimSetClock(net, [](void* context) { return *static_cast<u64*>(context); }, &now);
        host = SimAddInitiator(net, "test");
        // Each nexus's power-on unit attention, taken before the tests look.
        for (const SimPathInfo& path : SimListPaths(net)) {
            // Six zero bytes are TEST UNIT READY. Its result is ignored: it is sent to use up the
            // pending unit attention, which would otherwise fail the first READ on that nexus.
            const u8 tur[6] = {};
            TorvTargetResult result;
            SimExecute(net, host, path.Array, path.Port, path.Lun, tur, sizeof tur, nullptr, 0, TORV_TARGET_DATA_IN, &result);
        }
    }
    ~Sim() { SimDestroyNetwork(net); }
    u32 Array(const char* name) const { return SimFindArray(net, name); }
    u32 Port(const char* array, const char* port) const { return SimFindPort(net, Array(array), port); }
    // The direction is data-in even for commands that transfer nothing; those leave data null and
    // length 0.
    TorvTargetResult Run(const char* array, const char* port, u32 lun, std::initializer_list<u8> cdb, u8* data = nullptr,
                         u32 length = 0) {
        std::vector<u8> bytes(cdb);
        TorvTargetResult result;
        SimExecute(net, host, Array(array), Port(array, port), lun, bytes.data(), (u32)bytes.size(), data, length,
                   TORV_TARGET_DATA_IN, &result);
        return result;
    }
    // The buffer is zeroed first, so bytes the target did not return read as 0. A page code means
    // something only with evpd set; the standard data are page 0 without it.
    std::vector<u8> Inquiry(const char* array, const char* port, u32 lun, u8 page = 0, bool evpd = false) {
        std::vector<u8> data(255, 0);
        TorvTargetResult result = Run(array, port, lun, {0x12, (u8)(evpd ? 1 : 0), page, 0, 255, 0}, data.data(), 255);
        EXPECT_EQ(result.ScsiStatus, 0u);
        return data;
    }
    // Returns the current owner, 0 for controller A and 1 for B; the default owner is read but
    // dropped.
    u32 Owner(const char* array, u32 lun) {
        u32 owner, defaultOwner;
        SimGetLunOwner(net, Array(array), lun, &owner, &defaultOwner);
        return owner;
    }
    // READ(6) of one block at address 0, hence the 512-byte buffer. Both statuses are needed,
    // since a command can complete and still carry a CHECK CONDITION.
    bool ReadWorks(const char* array, const char* port, u32 lun) {
        u8 block[512];
        TorvTargetResult result = Run(array, port, lun, {0x08, 0, 0, 0, 1, 0}, block, sizeof block);
        return result.CmdStatus == TORV_CMD_COMPLETED && result.ScsiStatus == 0;
    }
    // START STOP UNIT with the START bit set in byte 4; the port it goes through selects the
    // controller that is to take the LUN.
    TorvTargetResult Start(const char* array, const char* port, u32 lun) { return Run(array, port, lun, {0x1B, 0, 0, 0, 1, 0}); }
};

TEST(SimHphsx, TheNetworkHasItsPathsAndTheDefaultNetworkItsArrays) {
    Sim sim;
    EXPECT_EQ(SimListPaths(sim.net).size(), 32u);
    SimNetworkDesc desc;
    SimDefaultNetwork(&desc);
    std::vector<std::string> hphsx;
    for (const SimArrayDesc& array : desc.Arrays)
        if (array.Family == "hphsx") hphsx.push_back(array.Name);
    EXPECT_EQ(hphsx, (std::vector<std::string>{"hsg0", "hsv0"}));
    for (const SimBusDesc& bus : desc.Buses) {
        size_t seen = 0;
        // Each comparison adds 0 or 1; two arrays with four ports each give 8.
        for (const SimSeesDesc& sees : bus.Sees) seen += sees.Array == "hsg0" || sees.Array == "hsv0";
        EXPECT_EQ(seen, 8u) << "bus " << bus.Bus << " sees every controller port";
    }
}

TEST(SimHphsx, TheDescriptionIsChecked) {
    struct Case {
        const char* name;
        void (*spoil)(SimArrayDesc* array);
        const char* error;
    };
    // One field is spoiled per case: the serial has 15 characters instead of 16, and the group and
    // port values are one above their largest legal value.
    const Case cases[] = {
        {"vendor", [](SimArrayDesc* a) { a->Vendor = "IBM"; }, "arrays[0].vendor: expected"},
        {"product", [](SimArrayDesc* a) { a->ModelName = "HSV200"; }, "arrays[0].modelName: expected"},
        {"serial", [](SimArrayDesc* a) { a->Serial = "5000A1F2C3D4001"; }, "arrays[0].serial: expected 16"},
        {"group", [](SimArrayDesc* a) { a->Ports[3].Group = 2; }, "arrays[0].ports[3].group: expected 0 (A) or 1 (B)"},
        {"port", [](SimArrayDesc* a) { a->Ports[1].PortByte = 2; }, "arrays[0].ports[1].port: expected 0 or 1"},
    };
    for (const Case& c : cases) {
        // A fresh description for each case keeps an earlier spoiled field from causing the error.
        SimNetworkDesc desc;
        SimHphsxNetwork(&desc);
        c.spoil(&desc.Arrays[0]);
        std::string error;
        EXPECT_NE(SimCheckNetwork(desc, &error), 0) << c.name;
        // Only the start of the message is matched, so the text after it may vary.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

struct ViewCase {
    const char* array;
    const char* port;
    u32 lun;
    u8 byte96, byte145;
    const char* thisId;
    const char* otherId;
};

TEST(SimHphsx, EachControllerTellsItsOwnView) {
    Sim sim;
    // In byte 96, bit 0 is set when the answering controller does not own the LUN and 0x40 when it
    // is the default owner. LUN 0 belongs to A and LUN 1 to B, so A answers 0x40 for LUN 0 and
    // 0x01 for LUN 1. Byte 145 numbers the port: 1 to 4 on hsg0, while on hsv0 B's ports start at
    // 12.
    const ViewCase cases[] = {
        {"hsg0", "A-0", 0, 0x40, 1, "ZGC3D4001A", "ZGC3D4001B"},
        {"hsg0", "A-1", 1, 0x01, 2, "ZGC3D4001A", "ZGC3D4001B"},
        {"hsg0", "B-0", 0, 0x01, 3, "ZGC3D4001B", "ZGC3D4001A"},
        {"hsg0", "B-1", 1, 0x40, 4, "ZGC3D4001B", "ZGC3D4001A"},
        {"hsv0", "A-1", 0, 0x40, 9, "ZGC3D4002A", "ZGC3D4002B"},
        {"hsv0", "B-1", 0, 0x01, 13, "ZGC3D4002B", "ZGC3D4002A"},
        {"hsv0", "B-0", 1, 0x40, 12, "ZGC3D4002B", "ZGC3D4002A"},
    };
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(std::string(c.array) + ":" + c.port + ":" + std::to_string(c.lun));
        std::vector<u8> inq = sim.Inquiry(c.array, c.port, c.lun);
        EXPECT_EQ(inq[0], 0);
        EXPECT_EQ(inq[1], 0);
        // The additional length excludes the first 5 bytes, so at least 141 means 146 bytes, just
        // enough to cover byte 145.
        EXPECT_GT(inq[4], 140);
        EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 32),
                  std::string(c.array) == "hsg0" ? "DEC     HSG80           " : "HP      HSV110          ");
        EXPECT_EQ(std::string(inq.begin() + 36, inq.begin() + 46), c.thisId);
        EXPECT_EQ(std::string(inq.begin() + 46, inq.begin() + 56), c.otherId);
        EXPECT_EQ(inq[96], c.byte96);
        EXPECT_EQ(inq[130], 0x50);
        EXPECT_EQ(inq[137], std::string(c.array) == "hsg0" ? 0x10 : 0x20);
        EXPECT_EQ(inq[145], c.byte145);
    }
}

TEST(SimHphsx, ThePagesAreTheSameThroughBothControllers) {
    Sim sim;
    for (u32 lun = 0; lun < 2; lun++) {
        std::vector<u8> serialA = sim.Inquiry("hsg0", "A-0", lun, 0x80, true);
        std::vector<u8> serialB = sim.Inquiry("hsg0", "B-1", lun, 0x80, true);
        EXPECT_EQ(serialA, serialB);
        EXPECT_EQ(serialA[1], 0x80);
        EXPECT_EQ(serialA[3], 10);
        std::vector<u8> idA = sim.Inquiry("hsg0", "A-0", lun, 0x83, true);
        std::vector<u8> idB = sim.Inquiry("hsg0", "B-1", lun, 0x83, true);
        EXPECT_EQ(idA[1], 0x83);
        // After the 4-byte page header come a 4-byte descriptor header and the 16 identifier
        // bytes, 20 in all.
        EXPECT_GE(idA[3], 20);
        EXPECT_EQ(idA[7], 16);
        // Only the identifier is compared between controllers, not the rest of the page.
        EXPECT_EQ(std::vector<u8>(idA.begin() + 8, idA.begin() + 24), std::vector<u8>(idB.begin() + 8, idB.begin() + 24));
    }
    EXPECT_NE(sim.Inquiry("hsg0", "A-0", 0, 0x83, true), sim.Inquiry("hsg0", "A-0", 1, 0x83, true));
}

TEST(SimHphsx, AStartMovesTheLunToItsController) {
    Sim sim;
    EXPECT_TRUE(sim.ReadWorks("hsg0", "A-0", 0));
    TorvTargetResult refused;
    u8 block[512];
    refused = sim.Run("hsg0", "B-0", 0, {0x08, 0, 0, 0, 1, 0}, block, sizeof block);
    EXPECT_EQ(refused.ScsiStatus, 0x02u);
    // Sense key 2, NOT READY, is how the controller that does not own the LUN refuses a read.
    EXPECT_EQ(refused.Sense[2], 0x02);
    EXPECT_EQ(sim.Start("hsg0", "B-0", 0).ScsiStatus, 0u);
    EXPECT_EQ(sim.Owner("hsg0", 0), 1u);
    // LUN 1 was already B's, so this shows that the move of LUN 0 left it alone.
    EXPECT_EQ(sim.Owner("hsg0", 1), 1u);
    EXPECT_FALSE(sim.ReadWorks("hsg0", "A-0", 0));
    // The START went through B-0 but B-1 serves the read too: ownership belongs to the controller,
    // not the port.
    EXPECT_TRUE(sim.ReadWorks("hsg0", "B-1", 0));
    // A is still the default owner but no longer the owner, 0x40 + 0x01 = 0x41; B is the owner but
    // not the default, hence 0.
    EXPECT_EQ(sim.Inquiry("hsg0", "A-0", 0)[96], 0x41);
    EXPECT_EQ(sim.Inquiry("hsg0", "B-0", 0)[96], 0x00);
}

TEST(SimHphsx, SlowMovesLandLateAndAbsentOnesNever) {
    Sim sim;
    // The last value is the delay in clock units: a START at 1000 takes effect at 6000.
    SimHphsxState state{SIM_HPHSX_MOVE_SLOW, 0, 5000};
    ASSERT_EQ(SimSetFamilyState(sim.net, sim.Array("hsv0"), &state, sizeof state), 0);
    // Good status comes back at once, before the LUN has moved, so success here does not prove
    // ownership.
    EXPECT_EQ(sim.Start("hsv0", "B-0", 0).ScsiStatus, 0u);
    // At 5999, one unit early, B still reports itself as not the owner and A still serves reads.
    sim.now += 4999;
    EXPECT_EQ(sim.Inquiry("hsv0", "B-0", 0)[96] & 1, 1) << "not yet";
    EXPECT_TRUE(sim.ReadWorks("hsv0", "A-0", 0));
    sim.now += 1;
    EXPECT_EQ(sim.Inquiry("hsv0", "B-0", 0)[96] & 1, 0);
    EXPECT_TRUE(sim.ReadWorks("hsv0", "B-0", 0));

    // This half starts with the LUN on B, where the slow move left it, so the START must go
    // through A to ask for a change.
    state = SimHphsxState{SIM_HPHSX_MOVE_ABSENT, 0, 0};
    ASSERT_EQ(SimSetFamilyState(sim.net, sim.Array("hsv0"), &state, sizeof state), 0);
    EXPECT_EQ(sim.Start("hsv0", "A-1", 0).ScsiStatus, 0u);
    sim.now += 1000000;
    // The START was answered with good status, yet B remains the owner long after any earlier
    // delay would have run out.
    EXPECT_EQ(sim.Owner("hsv0", 0), 1u);
    EXPECT_FALSE(sim.ReadWorks("hsv0", "A-1", 0));
}

}  // namespace
