// Every error a user can meet with torvdisk and vyrehost tells its own cause and exits nonzero:
// a table of cases against one host over a small network with a NAS disk, a volume and a volume
// that is not ready.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "host_process.h"

namespace {

// Runs torvdisk and vyrehost the way a user does and checks their exit codes and messages against
// one running host. SetUp writes this network to a fresh root, starts the host on it and reads the
// disk numbers from the table the host prints; Run() puts those numbers into a case's arguments,
// arranges its setting and undoes it afterwards. The programs inherit TORV_ROOT from this process,
// so the cases have to run one after another. TearDown also requires that the host, after all
// these errors, still stops with exit code 0.
const char* const kNetwork = R"({
  "hostBuses": [{"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}]}],
  "arrays": [{
    "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
    "arrayDigits": "4D", "model": 16,
    "ports": [{"name": "FA-7A", "targetId": "0x5000097300B40018", "director": 6, "port": 0}],
    "luns": [
      {"lun": 0, "kind": "brantor", "blocks": 65536, "devnum": "0x0200"},
      {"lun": 1, "kind": "volume", "blocks": 65536, "devnum": "0x0121"},
      {"lun": 2, "kind": "volume", "blocks": 65536, "devnum": "0x0122", "ready": false}
    ]
  }]
})";

// The disk number of the first table row that holds both texts.
std::string DiskWith(const std::string& table, const std::string& what, const std::string& serial) {
    size_t at = 0;
    while ((at = table.find('\n', at)) != std::string::npos) {
        // Steps past the newline, so the text before the first newline is not searched. A last
        // line without a newline gives npos, and substr then takes the rest.
        size_t end = table.find('\n', ++at);
        std::string line = table.substr(at, end - at);
        if (line.find(what) != std::string::npos && line.find(serial) != std::string::npos)
            return line.substr(0, line.find(' '));
    }
    // No row matched; SetUp treats the empty text as a failure and prints the table.
    return "";
}

enum Setting { AT_HOST, NO_HOST_ROOT, NO_ROOT, AS_NOBODY, HOST_STOPPED };

struct Case {
    const char* Title;
    Setting Where;
    bool Vyrehost;  // the program is vyrehost, else torvdisk
    std::vector<std::string> Args;  // "{nas}", "{volume}", "{notready}" stand for those disks
    int ExitCode;
    const char* Message;
};

class UserErrors : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = FreshDirectory("errors");
        // No host is started on this second root, which is what NO_HOST_ROOT needs.
        empty_ = FreshDirectory("nohost");
        ASSERT_FALSE(root_.empty() || empty_.empty());
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the host reads it.
        std::ofstream(root_ + "/network.json") << kNetwork;
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        ASSERT_TRUE(host_.Start(root_, {"--network", root_ + "/network.json"})) << host_.Output();
        std::string table = host_.Output();
        // The last text is the array's serial followed by the device number: 000190300184 and 0200
        // give 0001903001840200. It tells apart rows with the same description.
        nas_ = DiskWith(table, "NAS disk of JW, protected, over volume device", "0001903001840200");
        volume_ = DiskWith(table, "volume device of Varx", "0001903001840121");
        notReady_ = DiskWith(table, "over volume device", "0001903001840122");
        ASSERT_FALSE(nas_.empty() || volume_.empty() || notReady_.empty()) << table;
    }
    void TearDown() override {
        EXPECT_EQ(host_.Stop(), 0) << host_.Output();
        ::unsetenv("TORV_ROOT");
        std::system(("rm -rf '" + root_ + "' '" + empty_ + "'").c_str());
    }

    ProgramOutcome Run(const Case& c) {
        std::vector<std::string> args;
        if (c.Where == AS_NOBODY) {
            // Runs the program as user and group 65534 without other groups; changing to them
            // needs root, so the caller skips this setting otherwise.
            for (const char* a : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"})
                args.push_back(a);
        }
        args.push_back(c.Vyrehost ? VYREHOST_PATH : TORVDISK_PATH);
        // A placeholder has to be the whole argument; any other text is passed on unchanged.
        for (const std::string& a : c.Args)
            args.push_back(a == "{nas}" ? nas_ : a == "{volume}" ? volume_ : a == "{notready}" ? notReady_ : a);
        if (c.Where == NO_HOST_ROOT)
            ::setenv("TORV_ROOT", empty_.c_str(), 1);
        if (c.Where == NO_ROOT)
            ::unsetenv("TORV_ROOT");
        // A stopped process still exists but answers nothing, so the program has to give up by its
        // own timeout.
        if (c.Where == HOST_STOPPED)
            ::kill(host_.Pid(), SIGSTOP);
        ProgramOutcome outcome = RunProgram(args);
        // Without this the later cases would get no answer, and the SIGTERM in Stop() would stay
        // pending.
        if (c.Where == HOST_STOPPED)
            ::kill(host_.Pid(), SIGCONT);
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        return outcome;
    }

    std::string root_, empty_, nas_, volume_, notReady_;
    HostProcess host_;
};

TEST_F(UserErrors, EachErrorTellsItsCauseAndExitsNonzero) {
    // Exit code 2 goes with arguments that are refused as such, 1 with a command or start that
    // fails. The volume has 65536 blocks, numbered 0 to 65535, so block 65536 is the first one
    // past the end. The message is only a part of the expected output.
    const Case cases[] = {
        {"no host at the root", NO_HOST_ROOT, false, {"number", "0"}, 1, "failed: no host at root "},
        {"no root given", NO_ROOT, false, {"number", "0"}, 1, "TORV_ROOT is not set"},
        {"no such disk", AT_HOST, false, {"read", "99", "0"}, 1, "failed: no disk 99 on the host"},
        {"access denied", AS_NOBODY, false, {"number", "0"}, 1, "failed: access denied"},
        {"protected", AT_HOST, false, {"write", "{nas}", "5", "x"}, 1, "is protected"},
        {"past the end", AT_HOST, false, {"read", "{volume}", "65536"}, 1, "block 65536 is past the end of disk"},
        {"not ready", AT_HOST, false, {"read", "{notready}", "0"}, 1, "is not ready"},
        {"no such link", AT_HOST, false, {"link", "down", "bus9"}, 1, "no host bus, array port or path named \"bus9\""},
        {"host stopped", HOST_STOPPED, false, {"--timeout", "1", "number", "0"}, 1, "did not answer within 1 seconds"},
        {"octal-looking block", AT_HOST, false, {"read", "0", "08x"}, 2, "usage: torvdisk"},
        {"negative block", AT_HOST, false, {"read", "0", "-1"}, 2, "usage: torvdisk"},
        {"unknown command", AT_HOST, false, {"format", "0"}, 2, "usage: torvdisk"},
        {"root without a value", NO_HOST_ROOT, true, {"--root"}, 2, "vyrehost: --root needs a value"},
        {"network without a value", NO_HOST_ROOT, true, {"--network"}, 2, "vyrehost: --network needs a value"},
        {"unknown argument", NO_HOST_ROOT, true, {"--bogus"}, 2, "vyrehost: unknown argument '--bogus'"},
        {"network file missing", NO_HOST_ROOT, true, {"--network", "/nonexistent/network.json"}, 1, "/nonexistent/network.json"},
    };
    for (const Case& c : cases) {
        if (c.Where == AS_NOBODY && ::geteuid() != 0)
            continue;  // only root can become another user to be refused
        ProgramOutcome outcome = Run(c);
        EXPECT_EQ(outcome.ExitCode, c.ExitCode) << c.Title << ": " << outcome.Output;
        EXPECT_NE(outcome.Output.find(c.Message), std::string::npos) << c.Title << ": " << outcome.Output;
    }
}

// The numbers are decimal even with a leading zero, and hexadecimal after 0x.
TEST_F(UserErrors, BlockNumbersAreDecimalOrHexadecimal) {
    // All three mean block 10, shown at byte 10 * 512 = 5120 = 0x1400. Read as octal, 010 would be
    // block 8 at 0x1000.
    for (const char* lba : {"010", "0xa", "10"}) {
        ProgramOutcome read = RunProgram({TORVDISK_PATH, "read", volume_, lba});
        EXPECT_EQ(read.ExitCode, 0) << lba << ": " << read.Output;
        // rfind from position 0 can match only at the start, so this tests how the output begins.
        EXPECT_EQ(read.Output.rfind("000000001400:", 0), 0u) << lba << ": " << read.Output;
    }
}

TEST_F(UserErrors, HelpIsNoError) {
    for (bool vyrehost : {false, true}) {
        ProgramOutcome help = RunProgram({vyrehost ? VYREHOST_PATH : TORVDISK_PATH, "--help"});
        // For torvdisk the same usage text also follows refused arguments; the exit code 0 is what
        // sets a request for help apart.
        EXPECT_EQ(help.ExitCode, 0) << help.Output;
        EXPECT_NE(help.Output.find(vyrehost ? "usage: vyrehost" : "usage: torvdisk"), std::string::npos);
    }
}

}  // namespace
