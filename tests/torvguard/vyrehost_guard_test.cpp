// torvguard and torvdisk against vyrehost itself, started on a fresh root over a network with a
// NAS disk of each kind: the disks JW protects there sit over the multipath extension's volume
// devices, so the sector read and every request reach the array through Mp.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_process.h"

namespace {

// Runs the guard and disk programs as child processes against a live host and judges them by exit
// code and printed output. SetUp writes the network file and exports TORV_ROOT before it forks,
// because the host and the later programs inherit that environment, then waits for the host's
// running line. FindDisks next learns by trial which disk numbers refuse a write under protection,
// and the test works from those lists. Each step of the test starts from the protection state the
// step before left behind, so their order matters. TearDown stops the host and removes the root.
const char* const kNetwork = R"({
  "hostBuses": [{"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}]}],
  "arrays": [{
    "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
    "arrayDigits": "4D", "model": 16,
    "ports": [{"name": "FA-7A", "targetId": "0x5000097300B40018", "director": 6, "port": 0}],
    "luns": [
      {"lun": 0, "kind": "brantor", "blocks": 65536, "devnum": "0x0200"},
      {"lun": 1, "kind": "brantor-badsig", "blocks": 65536, "devnum": "0x0201"},
      {"lun": 2, "kind": "brantor-unreadable", "blocks": 65536, "devnum": "0x0202"},
      {"lun": 3, "kind": "volume", "blocks": 65536, "devnum": "0x0120"}
    ]
  }]
})";

using Outcome = ProgramOutcome;

class VyrehostGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TORV_TEST_TMP");
        std::string base = tmp != nullptr ? tmp : "/tmp";
        ::mkdir(base.c_str(), 0755);
        // mkdtemp replaces the X's in place, so it needs a writable string, and root_ is taken
        // from it only afterwards.
        std::string pattern = base + "/guard-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the host is started.
        std::ofstream(root_ + "/network.json") << kNetwork;
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        // The child's standard output becomes the write end. The parent closes its own copy of
        // that end, so fgets sees end of file if the host exits early instead of blocking for
        // good.
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        host_ = ::fork();
        if (host_ == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            std::string network = root_ + "/network.json";
            ::execl(VYREHOST_PATH, VYREHOST_PATH, "--root", root_.c_str(), "--network", network.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        out_ = ::fdopen(fds[0], "r");
        char line[1024];
        bool running = false;
        // Ends at the running line or at end of file, and only the first lets the test go on. The
        // stream stays open until StopHost, so later host output does not meet a closed pipe.
        while (!running && std::fgets(line, sizeof line, out_) != nullptr)
            running = std::string(line).find("vyrehost: running") != std::string::npos;
        ASSERT_TRUE(running) << "vyrehost did not come up";
        FindDisks();
    }

    void TearDown() override {
        StopHost();
        ::unsetenv("TORV_ROOT");
        std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_;
    }

    // May be called twice: the test stops the host itself and TearDown calls again. Setting host_
    // to -1 makes the second call return at once, and keeps kill from ever getting -1, which would
    // signal every process it may.
    void StopHost() {
        if (host_ <= 0)
            return;
        ::kill(host_, SIGTERM);
        int status = 0;
        ::waitpid(host_, &status, 0);
        // A host that dies of SIGTERM fails here, since WIFEXITED is then false; it has to catch
        // the signal and exit with 0.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        host_ = -1;
        if (out_ != nullptr)
            std::fclose(out_);
        out_ = nullptr;
    }

    static Outcome Guard(const std::string& argument) { return RunProgram({TORVGUARD_PATH, argument}); }
    static Outcome Disk(const std::vector<std::string>& args) {
        std::vector<std::string> all = {TORVDISK_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(all);
    }

    // Under protection only the disks JW protects refuse a write: the signed NAS disk, seen
    // through every device the layers below export for it.
    void FindDisks() {
        // Protection goes on before the probing writes and stays on when this returns.
        ASSERT_EQ(Guard("-p").ExitCode, 0);
        // The first number that fails ends the search, so disks are taken to be numbered from 0
        // without a gap.
        for (int n = 0; n < 16; ++n) {
            std::string disk = std::to_string(n);
            Outcome number = Disk({"number", disk});
            if (number.ExitCode != 0)
                break;
            disks_.push_back(disk);
            // The probe really writes sector 100 of each disk that accepts it; the test keeps to
            // other sectors.
            if (Disk({"write", disk, "100", "probe"}).ExitCode != 0)
                protected_.push_back(disk);
        }
        ASSERT_FALSE(protected_.empty()) << "no protected disk among " << disks_.size();
        nas_ = protected_.front();
    }

    bool IsProtected(const std::string& disk) const {
        for (const std::string& p : protected_)
            if (p == disk)
                return true;
        return false;
    }

    std::string root_;
    pid_t host_ = -1;
    FILE* out_ = nullptr;
    std::vector<std::string> disks_;
    std::vector<std::string> protected_;
    std::string nas_;
};

TEST_F(VyrehostGuardTest, ProtectUnprotectAndACommandLineBetweenThem) {
    Outcome protect = Guard("-p");
    EXPECT_EQ(protect.ExitCode, 0);
    EXPECT_EQ(protect.Output, "protect\n");
    EXPECT_EQ(Disk({"write", nas_, "200", "refused"}).ExitCode, 1);
    Outcome inquiry = Disk({"inquiry", nas_});
    EXPECT_EQ(inquiry.ExitCode, 0) << inquiry.Output;
    EXPECT_NE(inquiry.Output.find("CORVANITE"), std::string::npos);
    EXPECT_EQ(Disk({"geometry", nas_}).ExitCode, 0);

    Outcome unprotect = Guard("-u");
    EXPECT_EQ(unprotect.Output, "unprotect\n");
    EXPECT_EQ(Disk({"write", nas_, "200", "let through"}).ExitCode, 0);

    // The whole command line is one argument. The inner quotes hold a program path with spaces
    // together.
    Outcome between = Guard(std::string("'") + TORVDISK_PATH + "' write " + nas_ + " 300 between");
    EXPECT_EQ(between.ExitCode, 0);
    EXPECT_EQ(between.Output, "wrote 512 bytes at LBA 300\n");
    // Protection was off before the command line ran, yet this write is refused: such a run ends
    // with protection on.
    EXPECT_EQ(Disk({"write", nas_, "301", "after"}).ExitCode, 1);
    ASSERT_EQ(Guard("-u").ExitCode, 0);
    EXPECT_NE(Disk({"read", nas_, "300"}).Output.find("between"), std::string::npos);
    EXPECT_EQ(Guard("-p").ExitCode, 0);

    // Every other disk takes writes under protection: the wrong-byte one is no NAS disk, the
    // unreadable one is claimed but unprotected. Each protected one carries the signature.
    for (const std::string& disk : disks_) {
        if (!IsProtected(disk)) {
            EXPECT_EQ(Disk({"write", disk, "400", "other"}).ExitCode, 0) << disk;
        } else {
            EXPECT_EQ(Disk({"write", disk, "400", "other"}).ExitCode, 1) << disk;
        }
    }
    ASSERT_EQ(Guard("-u").ExitCode, 0);
    for (const std::string& disk : protected_) {
        // Sector 65408, which is 128 blocks before the end of a 65536-block disk.
        Outcome sector = Disk({"read", disk, std::to_string(65536 - 128)});
        EXPECT_NE(sector.Output.find("QEL Brantor"), std::string::npos) << disk;
    }
    ASSERT_EQ(Guard("-p").ExitCode, 0);

    // Stopped here so that the guard finds no host and has to report failure.
    StopHost();
    Outcome gone = Guard("-p");
    EXPECT_EQ(gone.ExitCode, 1);
    EXPECT_EQ(gone.Output, "torvguard -p failed.\n");
}

}  // namespace
