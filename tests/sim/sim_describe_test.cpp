// The network description: the named networks and the paths they give, the built-in default,
// descriptions built in code, the example files, and the parser's error texts.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sim_internal.h"  // SimFamilyNames
#include "sim_test_support.h"

namespace {

using nlohmann::json;

// Each path is driven with a real INQUIRY, so the test checks what the LUN behind the path answers
// as well as what the path list says. The 36 paths come from 2 buses × 2 ports × 9 LUNs.
TEST(SimDescription, TheNasNetworkHasSixteenVolumePathsAndTheExtraLuns) {
    SimNetworkDesc desc;
    SimCorvaniteNasNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    std::vector<SimPathInfo> paths = SimListPaths(net);
    ASSERT_EQ(paths.size(), 36u);
    std::set<std::string> names;
    std::map<std::string, int> kinds;
    std::set<u64> targets;
    for (const SimPathInfo& p : paths) {
        names.insert(p.Name);
        targets.insert(p.TargetId);
        EXPECT_TRUE(p.Bus == 0 || p.Bus == 1);
        // Initiator and Bus agree here because the two buses are numbered 0 and 1 in order.
        EXPECT_EQ(p.Initiator, p.Bus);
        // In this network the LUN ids run from 0 to 8 without a gap, so id and position agree. In
        // the two-arrays example they part: the LUN at position 2 has id 7.
        EXPECT_EQ(p.LunId, p.Lun);
        std::vector<u8> inq(255);
        TorvTargetResult r;
        p.Ops->Execute(p.Context, Inquiry().data(), 6, inq.data(), 255, TORV_TARGET_DATA_IN, &r);
        ASSERT_TRUE(IsGood(r)) << p.Name;
        // Bytes 8 to 31 of standard INQUIRY data are the vendor (8 characters) and the product
        // (16), both padded with spaces. The keys below must therefore keep their padding to the
        // full 24 characters, or the lookup would add a new entry of 0.
        kinds[std::string(inq.begin() + 8, inq.begin() + 32)]++;
    }
    EXPECT_EQ(names.size(), 36u) << "display names are unique";
    // The set folds the 36 target ids down to two, one for each array port, since both buses reach
    // the same two ports.
    EXPECT_EQ(targets, (std::set<u64>{0x5000097300B40018ull, 0x5000097300B40059ull}));
    // Each LUN is counted once for each of its 4 paths, two buses by two ports: 4 volumes give 16
    // and 3 NAS disks give 12. The single VCMDB LUN and the single plain disk give 4 each, which
    // makes 36.
    EXPECT_EQ(kinds["QEL     CORVANITE       "], 16 + 12) << "the volumes and the NAS disks";
    EXPECT_EQ(kinds["QEL     CORVANITE-VCMDB "], 4);
    EXPECT_EQ(kinds["OTHERCO PLAIN DISK      "], 4);
    // The first and last names fix the order of the list: buses outermost, then the ports a bus
    // sees, then the LUNs.
    EXPECT_EQ(paths[0].Name, "bus0:corv0:FA-7A:lun0");
    EXPECT_EQ(paths[35].Name, "bus1:corv0:FA-10B:lun8");
    // The find functions turn a number or name from the description into the index that the other
    // calls take, and give SIM_NONE when nothing matches.
    EXPECT_EQ(SimFindBus(net, 1), 1u);
    EXPECT_EQ(SimFindBus(net, 2), SIM_NONE);
    EXPECT_EQ(SimFindPort(net, SimFindArray(net, "corv0"), "FA-10B"), 1u);
    EXPECT_EQ(SimFindLun(net, 0, 5), 5u);
    EXPECT_EQ(SimFindArray(net, "nope"), SIM_NONE);
    SimDestroyNetwork(net);
}

TEST(SimDescription, ABusSeesOnlyThePortsItIsGiven) {
    SimNetworkDesc desc;
    SimCorvaniteVolumeNetwork(&desc);
    // This is a copy by value, so it stays valid when the push_back below moves the array list. It
    // starts with the first array's name, serial and target ids. Name and serial must differ
    // between arrays, so they are replaced before the copy is added.
    SimArrayDesc second = desc.Arrays[0];
    second.Name = "corv1";
    second.Serial = "000190300999";
    // Keeping one port leaves one target id to replace, and two LUNs make this array's share of
    // the paths easy to tell apart in the total.
    second.Ports.resize(1);
    second.Ports[0].TargetId = 0x5000097300C00000ull;
    second.Luns.resize(2);
    desc.Arrays.push_back(second);
    // The number 7 leaves a gap after buses 0 and 1, so a path that reported the bus's position,
    // 2, in place of its number would be caught below. The last member lists array and port names,
    // which are looked up when the network is created.
    desc.Buses.push_back({7, "hba7", {{"corv1", "FA-7A"}}});
    // Bus 0 loses the last port it was given while bus 1 keeps both, so the two buses must differ
    // in their number of paths.
    desc.Buses[0].Sees.pop_back();
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    std::vector<SimPathInfo> paths = SimListPaths(net);
    // bus 0: one port × 6 LUNs; bus 1: two ports × 6; bus 7: one port of corv1 × 2.
    ASSERT_EQ(paths.size(), 6u + 12 + 2);
    EXPECT_EQ(paths.back().Name, "bus7:corv1:FA-7A:lun1");
    EXPECT_EQ(paths.back().Bus, 7u);
    // Array is an index into the description's arrays, while Bus is the number the description
    // gave.
    EXPECT_EQ(paths.back().Array, 1u);
    SimDestroyNetwork(net);

    // The same description has just made a network, so the serial is the one thing that can be
    // refused now. SimCreateNetwork checks descriptions built in code too, and its error names the
    // field in the same form as the parser's.
    desc.Arrays[1].Serial = desc.Arrays[0].Serial;
    EXPECT_EQ(SimCreateNetwork(desc, &error), nullptr);
    EXPECT_EQ(error, "arrays[1].serial: the serial of arrays[0] too");
}

TEST(SimDescription, TheNasTextIsAValidDescriptionFile) {
    std::string path = ::testing::TempDir() + "sim_nas_network.json";
    {
        // The inner block closes the stream, and so flushes the text to disk, before the file is
        // loaded below.
        std::ofstream out(path);
        out << SimCorvaniteNasNetworkText;
    }
    SimNetworkDesc desc;
    std::string error;
    ASSERT_EQ(SimLoadNetworkFile(path.c_str(), &desc, &error), 0) << error;
    ASSERT_EQ(desc.Arrays.size(), 1u);
    EXPECT_EQ(desc.Arrays[0].Luns.size(), 9u);
    EXPECT_EQ(desc.Arrays[0].Luns[3].DevNum, 0x1123u);
    EXPECT_EQ(desc.Arrays[0].Ports[1].Director, 25u);
    EXPECT_EQ(desc.Buses.size(), 2u);
    EXPECT_EQ(SimLoadNetworkFile("/nonexistent/net.json", &desc, &error), -1);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // error begins with this text. Whatever follows the prefix is left open.
    EXPECT_EQ(error.rfind("/nonexistent/net.json: cannot read", 0), 0u) << error;
    // The temporary stream lives until the end of this statement, so the old text is replaced and
    // the file is closed before the next load.
    std::ofstream(path) << "{\"arrays\": []}";
    EXPECT_EQ(SimLoadNetworkFile(path.c_str(), &desc, &error), -1);
    // An error in the file's content keeps the parser's own text, with the file's path put in
    // front.
    EXPECT_EQ(error, path + ": arrays: at least one array is needed");
}

TEST(SimDescription, TheDefaultNetworkHasAnArrayOfEveryFamily) {
    SimNetworkDesc desc;
    SimDefaultNetwork(&desc);
    std::string error;
    // SimCheckNetwork judges the description by itself, with no network to create or destroy.
    ASSERT_EQ(SimCheckNetwork(desc, &error), 0) << error;
    std::set<std::string> families;
    for (const SimArrayDesc& array : desc.Arrays) families.insert(array.Family);
    // Every family known, in whatever order they were made known.
    std::set<std::string> known;
    // The names come as one text separated by commas. Skipping white space before each name makes
    // "corvanite, meridane" give "meridane" without a leading space, which would not match the
    // family in the description.
    std::stringstream names(SimFamilyNames());
    for (std::string name; std::getline(names >> std::ws, name, ',');) known.insert(name);
    // Equality works both ways: a family that is registered but has no array in the default
    // network fails the test, so adding a family means adding an array for it there.
    EXPECT_EQ(families, known);
}

TEST(SimDescription, WithoutGroupsEveryPortIsInGroupZeroAndOwnsEveryLun) {
    SimNetworkDesc desc;
    SimCorvaniteVolumeNetwork(&desc);
    std::string error;
    SimNetwork* net = SimCreateNetwork(desc, &error);
    ASSERT_NE(net, nullptr) << error;
    EXPECT_EQ(SimPortGroupCount(net, 0), 1u);
    EXPECT_EQ(SimPortGroupOf(net, 0, 1), 0u);
    for (u32 lun = 0; lun < desc.Arrays[0].Luns.size(); lun++) {
        // Both start at 9, which is not the expected answer, so a call that returned 0 without
        // filling them in would fail the checks below.
        u32 owner = 9, defaultOwner = 9;
        ASSERT_EQ(SimGetLunOwner(net, 0, lun, &owner, &defaultOwner), 0);
        EXPECT_EQ(owner, 0u);
        EXPECT_EQ(defaultOwner, 0u);
    }
    u8 state;
    // A family without a record has a state of zero bytes: asking for one byte is refused, while a
    // null buffer of length 0 is accepted.
    EXPECT_EQ(SimGetFamilyState(net, 0, &state, 1), -1) << "the high-end family keeps no record";
    EXPECT_EQ(SimGetFamilyState(net, 0, nullptr, 0), 0);
    SimDestroyNetwork(net);
}

// The example files under networks/ describe what their names say.
std::vector<SimPathInfo> LoadExample(const char* name, SimNetworkDesc* desc, SimNetwork** net) {
    std::string error;
    std::string path = std::string(TORV_NETWORKS_DIR) + "/" + name;
    // A function that returns a value can't use the ASSERT macros, so failures are recorded here
    // and the test goes on. The caller gets an empty list and a null network when creation fails,
    // and must destroy the network otherwise.
    EXPECT_EQ(SimLoadNetworkFile(path.c_str(), desc, &error), 0) << error;
    *net = SimCreateNetwork(*desc, &error);
    EXPECT_NE(*net, nullptr) << error;
    return *net ? SimListPaths(*net) : std::vector<SimPathInfo>{};
}

TEST(SimDescription, TheSinglePathExampleHasOnePathToEachLun) {
    SimNetworkDesc desc;
    SimNetwork* net = nullptr;
    std::vector<SimPathInfo> paths = LoadExample("single-path.json", &desc, &net);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0].Name, "bus0:corv0:FA-7A:lun0");
    EXPECT_EQ(paths[2].Name, "bus0:corv0:FA-7A:lun2");
    EXPECT_EQ(desc.Arrays[0].Luns[2].Kind, "disk");
    SimDestroyNetwork(net);
}

TEST(SimDescription, TheTwoArraysExampleZonesItsBusesAndSplitsItsPortGroups) {
    SimNetworkDesc desc;
    SimNetwork* net = nullptr;
    std::vector<SimPathInfo> paths = LoadExample("two-arrays.json", &desc, &net);
    // LoadExample can't stop the test by itself, so it is stopped here before a null network
    // reaches the calls below.
    ASSERT_NE(net, nullptr);
    std::vector<std::string> names;
    for (const SimPathInfo& p : paths) names.push_back(p.Name);
    // bus 0: both ports of corv0 × 4 LUNs; bus 1: corv0's second port × 4, corv1's only port × 3.
    ASSERT_EQ(names.size(), 8u + 4 + 3);
    // Bus 0 takes positions 0 to 7 (2 ports × 4 LUNs), so this is its last path and position 8 is
    // the first of bus 1.
    EXPECT_EQ(names[7], "bus0:corv0:FA-10B:lun3");
    EXPECT_EQ(names[8], "bus1:corv0:FA-10B:lun0");
    EXPECT_EQ(names.back(), "bus1:corv1:FA-3C:lun7");
    u32 corv0 = SimFindArray(net, "corv0"), corv1 = SimFindArray(net, "corv1");
    EXPECT_EQ(SimPortGroupCount(net, corv0), 2u);
    EXPECT_EQ(SimPortGroupOf(net, corv0, SimFindPort(net, corv0, "FA-10B")), 1u);
    EXPECT_EQ(SimPortGroupCount(net, corv1), 1u);
    // Each row is the owner and the default owner of one LUN of corv0. LUN 2 starts on group 0
    // with group 1 as its default, which shows that the two are described and kept apart.
    const u32 owners[4][2] = {{0, 0}, {1, 1}, {0, 1}, {0, 0}};
    for (u32 lun = 0; lun < 4; lun++) {
        u32 owner = 9, defaultOwner = 9;
        ASSERT_EQ(SimGetLunOwner(net, corv0, lun, &owner, &defaultOwner), 0);
        EXPECT_EQ(owner, owners[lun][0]) << lun;
        EXPECT_EQ(defaultOwner, owners[lun][1]) << lun;
    }
    EXPECT_FALSE(desc.Arrays[1].Luns[1].Ready);
    // The LUN id is free of the position: the third LUN listed has id 7, and that id is what its
    // path name ends in.
    EXPECT_EQ(desc.Arrays[1].Luns[2].LunId, 7u);
    SimDestroyNetwork(net);
}

// One row of the error table: an edit that spoils a valid description, and the error it must give.
struct ErrorCase {
    std::function<void(json&)> Change;
    // Compared in full unless Prefix is set, so rewording a parser error means changing its row
    // here.
    std::string Error;
    bool Prefix = false;  // the text goes on: families registered earlier in the process follow
};

// Every row starts from the valid NAS description, so the error can come only from that row's
// edit. Errors give the field's place from the root with indexes from 0, and name the earlier
// entry when two clash.
TEST(SimDescription, EachMistakeIsNamedByItsField) {
    const ErrorCase cases[] = {
        {[](json& j) { j = json::array(); }, "network description: expected an object"},
        {[](json& j) { j.erase("arrays"); }, "arrays: required"},
        {[](json& j) { j["arrays"] = json::array(); }, "arrays: at least one array is needed"},
        {[](json& j) { j["hostbuses"] = 1; }, "hostbuses: unknown field"},
        {[](json& j) { j["arrays"][0]["luns"][1]["devnumber"] = 1; }, "arrays[0].luns[1].devnumber: unknown field"},
        {[](json& j) { j["arrays"][0]["family"] = "orrery"; },
         "arrays[0].family: unknown family \"orrery\" (known: corvanite, meridane", true},
        {[](json& j) { j["arrays"][0]["name"] = 5; }, "arrays[0].name: expected a string"},
        {[](json& j) { j["arrays"][0]["serial"] = "12345"; }, "arrays[0].serial: expected 12 decimal digits"},
        {[](json& j) { j["arrays"][0]["revision"] = "56G0"; }, "arrays[0].revision: expected 4 hexadecimal digits"},
        {[](json& j) { j["arrays"][0].erase("arrayDigits"); }, "arrays[0].arrayDigits: expected 2 hexadecimal digits"},
        {[](json& j) { j["arrays"][0]["ports"] = json::array(); }, "arrays[0].ports: at least one port is needed"},
        {[](json& j) { j["arrays"][0]["ports"] = 3; }, "arrays[0].ports: expected a list"},
        {[](json& j) { j["arrays"][0]["ports"][1]["port"] = 16; }, "arrays[0].ports[1].port: expected 0 to 15"},
        {[](json& j) { j["arrays"][0]["ports"][0]["director"] = 256; },
         "arrays[0].ports[0].director: expected at most 255"},
        {[](json& j) { j["arrays"][0]["ports"][0]["targetId"] = "0xZZ"; },
         "arrays[0].ports[0].targetId: expected a number (decimal, or hexadecimal after 0x)"},
        {[](json& j) { j["arrays"][0]["ports"][1]["targetId"] = "0x5000097300B40018"; },
         "arrays[0].ports[1].targetId: the target id of arrays[0].ports[0] too"},
        {[](json& j) { j["arrays"][0]["ports"][1]["name"] = "FA-7A"; },
         "arrays[0].ports[1].name: \"FA-7A\" names ports[0] too"},
        {[](json& j) { j["arrays"][0]["luns"][1]["lun"] = 0; }, "arrays[0].luns[1].lun: the LUN id of luns[0] too"},
        {[](json& j) { j["arrays"][0]["luns"][0]["lun"] = 16384; }, "arrays[0].luns[0].lun: expected at most 16383"},
        {[](json& j) { j["arrays"][0]["luns"][1]["devnum"] = "0x0120"; },
         "arrays[0].luns[1].devnum: the device number of luns[0] too"},
        {[](json& j) { j["arrays"][0]["luns"][0].erase("devnum"); },
         "arrays[0].luns[0].devnum: expected a device number 0 to 0xFFFF"},
        {[](json& j) { j["arrays"][0]["luns"][0]["devnum"] = "0x10000"; },
         "arrays[0].luns[0].devnum: expected at most 65535"},
        {[](json& j) { j["arrays"][0]["luns"][0]["kind"] = "tape"; },
         "arrays[0].luns[0].kind: \"tape\" is not a LUN kind of a corvanite array (volume, vcmdb, disk)"},
        {[](json& j) { j["arrays"][0]["luns"][0]["blocks"] = 0; },
         "arrays[0].luns[0].blocks: expected 1 to 281474976710656"},
        {[](json& j) { j["arrays"][0]["luns"][0]["blocks"] = -1; },
         "arrays[0].luns[0].blocks: expected a number (decimal, or hexadecimal after 0x)"},
        {[](json& j) { j["arrays"][0]["luns"][0]["ready"] = "yes"; },
         "arrays[0].luns[0].ready: expected true or false"},
        {[](json& j) { j["arrays"][0]["luns"][5].erase("vendor"); },
         "arrays[0].luns[5].vendor: expected 1 to 8 printable characters"},
        {[](json& j) { j["arrays"][0]["luns"][5]["product"] = "A PRODUCT NAME TOO LONG"; },
         "arrays[0].luns[5].product: expected at most 16 printable characters"},
        {[](json& j) { j["arrays"].push_back(j["arrays"][0]); }, "arrays[1].name: \"corv0\" names arrays[0] too"},
        {[](json& j) { j["arrays"][0]["ports"][0]["groups"] = 1; }, "arrays[0].ports[0].groups: unknown field"},
        {[](json& j) { j["arrays"][0]["luns"][0]["Owner"] = 0; }, "arrays[0].luns[0].Owner: unknown field"},
        {[](json& j) { j["arrays"][0]["ports"][0]["group"] = 16; }, "arrays[0].ports[0].group: expected at most 15"},
        {[](json& j) { j["arrays"][0]["ports"][1]["group"] = 2; }, "arrays[0].ports: no port in group 1"},
        {[](json& j) { j["arrays"][0]["luns"][2]["owner"] = 1; },
         "arrays[0].luns[2].owner: expected a port group 0 to 0"},
        {[](json& j) {
             // Moving the second port to group 1 gives the array groups 0 and 1, so the allowed
             // range in the error grows to "0 to 1". With the port left in group 0 it would be "0
             // to 0", as in the row above.
             j["arrays"][0]["ports"][1]["group"] = 1;
             j["arrays"][0]["luns"][3]["defaultOwner"] = 2;
         },
         "arrays[0].luns[3].defaultOwner: expected a port group 0 to 1"},
        {[](json& j) { j["arrays"][0]["luns"][0]["owner"] = "one"; },
         "arrays[0].luns[0].owner: expected a number (decimal, or hexadecimal after 0x)"},
        {[](json& j) { j["hostBuses"][1]["bus"] = 0; }, "hostBuses[1].bus: the bus number of hostBuses[0] too"},
        {[](json& j) { j["hostBuses"][0].erase("bus"); }, "hostBuses[0].bus: required"},
        {[](json& j) { j["hostBuses"][1]["sees"][0]["port"] = "FA-9Z"; },
         "hostBuses[1].sees[0].port: no port \"FA-9Z\" on array \"corv0\""},
        {[](json& j) { j["hostBuses"][0]["sees"][1]["array"] = "corv9"; },
         "hostBuses[0].sees[1].array: no array \"corv9\""},
        {[](json& j) { j["hostBuses"][0]["sees"][1] = j["hostBuses"][0]["sees"][0]; },
         "hostBuses[0].sees[1]: the array port of sees[0] again"},
    };
    for (const ErrorCase& c : cases) {
        // The text is parsed afresh for each row, so one row's edit never reaches the next.
        json j = json::parse(SimCorvaniteNasNetworkText);
        c.Change(j);
        SimNetworkDesc desc;
        std::string error;
        EXPECT_EQ(SimParseNetwork(j.dump(), &desc, &error), -1) << c.Error;
        // Cutting the error to the expected length compares just its start. An error shorter than
        // that is kept whole and fails the comparison.
        EXPECT_EQ(c.Prefix ? error.substr(0, c.Error.size()) : error, c.Error);
    }
    SimNetworkDesc desc;
    std::string error;
    // Broken syntax can't be made by editing a parsed value, so this text is given directly. The
    // JSON library's own message follows the bracket and is not compared.
    EXPECT_EQ(SimParseNetwork("{\"arrays\": [", &desc, &error), -1);
    EXPECT_EQ(error.rfind("network description: not valid JSON (", 0), 0u) << error;
}

TEST(SimDescription, ANumberNoTypeHoldsIsRefusedAsInvalidJson) {
    // Both numbers are beyond the largest double, about 1.8e308. The library reports this as an
    // out-of-range error and not as a syntax error, yet the caller must get -1 and the same
    // opening text. One number stands alone and the other sits deep in an object, so the refusal
    // is shown at both levels.
    for (const char* text : {"5.44e0544", R"({"arrays": [{"name": "a", "model": 1e999}]})"}) {
        SimNetworkDesc desc;
        std::string error;
        EXPECT_EQ(SimParseNetwork(text, &desc, &error), -1) << text;
        EXPECT_EQ(error.rfind("network description: not valid JSON (", 0), 0u) << error;
    }
}

}  // namespace
