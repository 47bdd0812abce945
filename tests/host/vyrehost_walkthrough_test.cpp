// The README's walk-through as a test, with vyrehost on a fresh root over its default network:
// the disk list, a write through a volume device, one of its paths pulled by hand and the
// multipath driver's event for it on vyrehost's output, the data read back while the path is
// down, and the path back up and restored; and a dual-controller array's volume device with
// Mpap's answers through the control channel and its move to the other controller.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_process.h"
#include "libvyre_core.h"
#include "mp_iocmd.h"
#include "mpap_iocmd.h"

namespace {

struct Disk {
    unsigned Number;
    std::string What, Name, Serial;
};

// The rows of a disk table (its first line is the heading).
std::vector<Disk> ParseTable(const std::string& table) {
    std::vector<Disk> disks;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        // Columns are two spaces apart; "what" holds single spaces.
        std::vector<std::string> columns;
        size_t at = 0;
        while (at < line.size()) {
            size_t gap = line.find("  ", at);
            std::string column = line.substr(at, gap == std::string::npos ? std::string::npos : gap - at);
            if (!column.empty())
                columns.push_back(column);
            if (gap == std::string::npos)
                break;
            at = line.find_first_not_of(' ', gap);
        }
        if (columns.size() != 6)
            continue;
        disks.push_back({static_cast<unsigned>(std::stoul(columns[0])), columns[1], columns[2], columns[5]});
    }
    return disks;
}

ProgramOutcome Torvdisk(const std::vector<std::string>& args) {
    std::vector<std::string> all = {TORVDISK_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(all);
}

// Mp tests every path each second, so a pulled path is found dead, and one put back found alive,
// without waiting for I/O to reach it or for the default hour.
void TestPathsEverySecond() {
    VyreCoreHandle core{};
    ASSERT_EQ(VyreCoreOpen(&core, nullptr), 0);
    MpExtMode mode{};
    u32 status = 0;
    ASSERT_EQ(VyreCoreIocmd(&core, "Mp", MP_IOCMD_GET_EXT_MODE, &mode, sizeof(mode), &status), 0) << status;
    mode.periodicInterval = 1;
    mode.liveRetestInterval = 1;
    mode.deadRetestInterval = 1;
    ASSERT_EQ(VyreCoreIocmd(&core, "Mp", MP_IOCMD_SET_EXT_MODE, &mode, sizeof(mode), &status), 0) << status;
    VyreCoreClose(&core, nullptr);
}

class Walkthrough : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = FreshDirectory("walk");
        ASSERT_FALSE(root_.empty());
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(host_.Start(root_)) << host_.Output();
    }
    void TearDown() override {
        EXPECT_EQ(host_.Stop(), 0) << host_.Output();
        ::unsetenv("TORV_ROOT");
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string root_;
    HostProcess host_;
};

TEST_F(Walkthrough, EachDiskListedOnceWithTheNumberTorvdiskTakes) {
    ProgramOutcome list = Torvdisk({"list"});
    ASSERT_EQ(list.ExitCode, 0) << list.Output;
    std::vector<Disk> disks = ParseTable(list.Output);
    ASSERT_FALSE(disks.empty()) << list.Output;
    // vyrehost printed the same table at start.
    EXPECT_NE(host_.Output().find(list.Output), std::string::npos) << host_.Output();
    EXPECT_NE(host_.Output().find("vyrehost: " + std::to_string(disks.size()) + " disks"), std::string::npos);
    std::set<std::string> names;
    for (size_t i = 0; i < disks.size(); ++i) {
        EXPECT_EQ(disks[i].Number, i) << list.Output;
        names.insert(disks[i].What + " " + disks[i].Name);
        ProgramOutcome number = Torvdisk({"number", std::to_string(disks[i].Number)});
        EXPECT_NE(number.Output.find("number " + std::to_string(disks[i].Number) + " "), std::string::npos)
            << number.Output;
    }
    EXPECT_EQ(names.size(), disks.size()) << "a device listed twice:\n" << list.Output;
    // The default network's kinds of disk, each told apart: Varx layers over every device Mp
    // exports, and JW over Varx's devices of the NAS LUNs.
    std::map<std::string, int> kinds;
    for (const Disk& d : disks)
        kinds[d.What]++;
    EXPECT_EQ(kinds["volume device of Varx"], 5) << list.Output;  // four volumes and the unsigned NAS candidate
    EXPECT_EQ(kinds["raw path of Varx"], 20) << list.Output;
    // The installer's Lam key has Mpaa take the arrays of its five modules, two volumes of four
    // paths each.
    EXPECT_EQ(kinds["volume device of Mpaa"], 10) << list.Output;
    EXPECT_EQ(kinds["raw path of Mpaa"], 40) << list.Output;
    // Mpm takes the two midrange arrays, two volumes of eight paths each.
    EXPECT_EQ(kinds["volume device of Mpm"], 4) << list.Output;
    EXPECT_EQ(kinds["raw path of Mpm"], 32) << list.Output;
    // Mpap takes the two dual-controller arrays, two volumes of eight paths each.
    EXPECT_EQ(kinds["volume device of Mpap"], 4) << list.Output;
    EXPECT_EQ(kinds["raw path of Mpap"], 32) << list.Output;
    // The configuration-database LUN and the foreign disk on four paths each.
    EXPECT_EQ(kinds["path, no multipath driver"], 8) << list.Output;
    EXPECT_EQ(kinds["NAS disk of JW, protected, over volume device of Varx"], 1) << list.Output;
    EXPECT_EQ(kinds["NAS disk of JW, not protected, over volume device of Varx"], 1) << list.Output;
    EXPECT_EQ(kinds["NAS disk of JW, protected, over raw path of Varx"], 4) << list.Output;
    EXPECT_EQ(kinds["NAS disk of JW, not protected, over raw path of Varx"], 4) << list.Output;
    EXPECT_EQ(disks.size(), 43u + 36u + 50u + 36u) << list.Output;
    // Each multipath driver claims its own arrays' paths.
    std::map<std::string, std::set<std::string>> arraysOf;
    for (const Disk& d : disks) {
        size_t colon = d.Name.find(':');
        if (d.What.rfind("raw path of ", 0) == 0 && colon != std::string::npos)
            arraysOf[d.What].insert(d.Name.substr(colon + 1, d.Name.find(':', colon + 1) - colon - 1));
    }
    EXPECT_EQ(arraysOf["raw path of Varx"], (std::set<std::string>{"corv0"})) << list.Output;
    EXPECT_EQ(arraysOf["raw path of Mpaa"], (std::set<std::string>{"ess", "generic", "hitachi", "hpxp", "omnivar"}))
        << list.Output;
    EXPECT_EQ(arraysOf["raw path of Mpm"], (std::set<std::string>{"mer0", "mer1"})) << list.Output;
    EXPECT_EQ(arraysOf["raw path of Mpap"], (std::set<std::string>{"hsg0", "hsv0"})) << list.Output;
}

// The volume device Mpap exports for a LUN of a dual-controller array: the one whose serial the
// LUN's raw paths share.
const Disk* MpapVolumeOf(const std::vector<Disk>& disks, const std::string& rawPath) {
    for (const Disk& path : disks) {
        if (path.What != "raw path of Mpap" || path.Name != rawPath) continue;
        for (const Disk& volume : disks)
            if (volume.What == "volume device of Mpap" && volume.Serial == path.Serial) return &volume;
    }
    return nullptr;
}

TEST_F(Walkthrough, MpapServesTheDualControllerArraysAndAnswersOverTheChannel) {
    std::vector<Disk> disks = ParseTable(Torvdisk({"list"}).Output);
    const Disk* volume = MpapVolumeOf(disks, "bus0:hsg0:A-0:lun0");
    ASSERT_NE(volume, nullptr) << "the HSG80's LUN 0 has a volume device";
    std::string disk = std::to_string(volume->Number);
    ASSERT_EQ(Torvdisk({"write", disk, "100", "dual-controller"}).ExitCode, 0);
    ProgramOutcome read = Torvdisk({"read", disk, "100"});
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    EXPECT_NE(read.Output.find("dual-controller"), std::string::npos) << read.Output;

    // Mpap's volumes by instance number, and each one's controllers by its module volume id.
    VyreCoreHandle core{};
    ASSERT_EQ(VyreCoreOpen(&core, nullptr), 0);
    auto byInstance = std::make_unique<MpVolInfoFromInstance>();
    std::multiset<std::pair<i32, i32>> owners;  // default and active controller of each volume
    u32 status = 0;
    for (u64 instance = 0;; ++instance) {
        *byInstance = MpVolInfoFromInstance{};
        byInstance->instance = instance;
        int sent = VyreCoreIocmd(&core, "Mpap", MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, byInstance.get(),
                                 sizeof *byInstance, &status);
        if (status == MP_IOCMD_INSTANCE_TOO_BIG) break;
        ASSERT_EQ(sent, 0) << "instance " << instance << ": " << status;
        EXPECT_EQ(byInstance->info.pathCount, 8u) << "instance " << instance;
        mpap::MpapArrayVolInfo array{};
        std::memcpy(reinterpret_cast<u8*>(&array.volume) + 24, reinterpret_cast<const u8*>(&byInstance->info.deviceId) + 24, 40);
        u32 arrayStatus = 0;
        ASSERT_EQ(VyreCoreIocmd(&core, "Mpap", mpap::MPAP_IOCMD_GET_MPAP_VOL_INFO, &array, sizeof array, &arrayStatus), 0);
        EXPECT_EQ(arrayStatus, 0u) << "instance " << instance;
        EXPECT_EQ(std::memcmp(&array.deviceId, &byInstance->info.deviceId, sizeof array.deviceId), 0);
        owners.insert({array.defaultCtlr, array.activeCtlr});
    }
    // LUN 0 of each array on controller A, LUN 1 on B, each where it belongs.
    EXPECT_EQ(owners, (std::multiset<std::pair<i32, i32>>{{0, 0}, {0, 0}, {1, 1}, {1, 1}}));
    VyreCoreClose(&core, nullptr);

    // The owner's ports pulled: the LUN moves to controller B and the read is answered there.
    size_t mark = host_.Output().size();
    for (const char* port : {"hsg0:A-0", "hsg0:A-1"}) ASSERT_EQ(Torvdisk({"link", "down", port}).ExitCode, 0);
    read = Torvdisk({"read", disk, "100"});
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    EXPECT_NE(read.Output.find("dual-controller"), std::string::npos) << read.Output;
    EXPECT_NE(host_.WaitFor("Mpap: Trespassed volume ", mark, 30), std::string::npos) << host_.Output();
    // The event names the new owner by the array's name of the controller.
    EXPECT_NE(host_.WaitFor(" to SPController B [ID ", mark, 1), std::string::npos) << host_.Output();
}

TEST_F(Walkthrough, APathPulledByHandDiesWhileTheVolumeServesAndComesBack) {
    std::vector<Disk> disks = ParseTable(Torvdisk({"list"}).Output);
    const Disk* volume = nullptr;
    std::vector<const Disk*> paths;
    for (const Disk& d : disks) {
        if (d.What == "volume device of Varx" && volume == nullptr)
            volume = &d;
    }
    ASSERT_NE(volume, nullptr);
    for (const Disk& d : disks) {
        if (d.What == "raw path of Varx" && d.Serial == volume->Serial)
            paths.push_back(&d);
    }
    ASSERT_EQ(paths.size(), 4u) << volume->Name;
    TestPathsEverySecond();
    std::string disk = std::to_string(volume->Number);
    ASSERT_EQ(Torvdisk({"write", disk, "100", "walk-through"}).ExitCode, 0);

    const std::string& pulled = paths[0]->Name;
    size_t mark = host_.Output().size();
    ProgramOutcome down = Torvdisk({"link", "down", pulled});
    ASSERT_EQ(down.ExitCode, 0) << down.Output;
    mark = host_.WaitFor("vyrehost: link " + pulled + " down", mark, 10);
    ASSERT_NE(mark, std::string::npos) << host_.Output();
    mark = host_.WaitFor("Path " + pulled + " to ", mark, 60);
    ASSERT_NE(mark, std::string::npos) << host_.Output();
    EXPECT_NE(host_.WaitFor(" is dead.", mark, 1), std::string::npos) << host_.Output();

    ProgramOutcome read = Torvdisk({"read", disk, "100"});
    EXPECT_EQ(read.ExitCode, 0) << read.Output;
    EXPECT_NE(read.Output.find("walk-through"), std::string::npos) << read.Output;

    ASSERT_EQ(Torvdisk({"link", "up", pulled}).ExitCode, 0);
    mark = host_.WaitFor("Path " + pulled + " to ", mark, 60);
    ASSERT_NE(mark, std::string::npos) << host_.Output();
    EXPECT_NE(host_.WaitFor(" is alive.", mark, 1), std::string::npos) << host_.Output();
    EXPECT_NE(Torvdisk({"read", disk, "100"}).Output.find("walk-through"), std::string::npos);
}

}  // namespace
