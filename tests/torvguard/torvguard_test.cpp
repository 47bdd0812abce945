// torvguard and torvdisk as programs, against the control channel served by a host in this
// process: the arguments, texts and exit codes; protection around a command line; an interrupt
// during the command; the NAS disks of each kind; and callers without the right to administer.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "torv_test_host.h"

namespace {

const char* const kUsage =
    "torvguard version 1.0\n"
    "usage: torvguard <quoted command string>\n"
    "\t<quoted command string> unprotect vkrt devices, execute command, reprotect vkrt devices\n";

struct Outcome {
    int ExitCode = -1;  // -1 when ended by a signal
    int Signal = 0;
    std::string Output;
};

struct Identity {
    uid_t Uid = static_cast<uid_t>(-1);
    gid_t Gid = static_cast<gid_t>(-1);
};

// A started program whose standard output (and error) this process reads.
struct Program {
    pid_t Pid = -1;
    int Output = -1;

    static Program Start(const std::vector<std::string>& args, Identity identity = {}) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int pipeFds[2];
        EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        Program p;
        p.Pid = ::fork();
        if (p.Pid == 0) {
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::dup2(pipeFds[1], STDERR_FILENO);
            if (identity.Gid != static_cast<gid_t>(-1) &&
                (::setgroups(0, nullptr) != 0 || ::setgid(identity.Gid) != 0))
                ::_exit(125);
            if (identity.Uid != static_cast<uid_t>(-1) && ::setuid(identity.Uid) != 0)
                ::_exit(125);
            ::execv(argv[0], argv.data());
            ::_exit(126);
        }
        ::close(pipeFds[1]);
        p.Output = pipeFds[0];
        return p;
    }

    Outcome Finish() {
        Outcome outcome;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(Output, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                outcome.Output.append(buffer, static_cast<size_t>(n));
        ::close(Output);
        int status = 0;
        while (::waitpid(Pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status))
            outcome.ExitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            outcome.Signal = WTERMSIG(status);
        return outcome;
    }

    bool Running() const {
        int status;
        return ::waitpid(Pid, &status, WNOHANG) == 0;
    }
};

Outcome RunProgram(const std::vector<std::string>& args, Identity identity = {}) {
    return Program::Start(args, identity).Finish();
}

class TorvguardTest : public TestHostTest {
protected:
    static Outcome Guard(const std::string& argument) { return RunProgram({TORVGUARD_PATH, argument}); }
    std::string Disk(u64 lun) { return std::to_string(host_.DiskOf(lun)); }
    // A torvdisk command line for torvguard to run.
    std::string DiskCommand(const std::string& arguments) { return std::string("'") + TORVDISK_PATH + "' " + arguments; }
    Outcome WriteBlock(u64 lun, u64 lba, const char* text) {
        return RunProgram({TORVDISK_PATH, "write", Disk(lun), std::to_string(lba), text});
    }
    // The block as another host reads it from the array.
    std::string BlockText(u64 lun, u64 lba) {
        u32 initiator = SimAddInitiator(host_.Net, "reader");
        u8 cdb[10] = {0x28, 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8),
                      static_cast<u8>(lba), 0, 0, 1, 0};
        std::vector<char> block(512);
        TorvTargetResult result{};
        for (int attempt = 0; attempt < 2; ++attempt)  // the first meets the new nexus's unit attention
            SimExecute(host_.Net, initiator, 0, 0, static_cast<u32>(lun), cdb, 10, block.data(), 512,
                       TORV_TARGET_DATA_IN, &result);
        return std::string(block.data());
    }
    // Waits until the protection switch is as wanted; the switch changes in another process's
    // request, so there is no event in this one to wait on.
    static bool ProtectionBecomes(u32 wanted) {
        for (int i = 0; i < 10000; ++i) {
            if (JwProtectionOn() == wanted)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::string MakeFifo(const char* name) {
        std::string path = host_.Root + "/" + name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
    }
};

struct UsageCase {
    std::vector<std::string> Args;
    int ExitCode;
};

TEST_F(TorvguardTest, PrintsTheUsageForNoneTwoAndUnknownArguments) {
    const UsageCase cases[] = {
        {{}, 1}, {{"-p", "-u"}, 1}, {{"a", "b"}, 1}, {{"-h"}, 0}, {{"-x"}, 0}, {{"-"}, 0}, {{"-help"}, 0},
    };
    for (const UsageCase& c : cases) {
        std::vector<std::string> args = {TORVGUARD_PATH};
        args.insert(args.end(), c.Args.begin(), c.Args.end());
        Outcome outcome = RunProgram(args);
        EXPECT_EQ(outcome.ExitCode, c.ExitCode) << args.size();
        EXPECT_EQ(outcome.Output, kUsage);
    }
    EXPECT_EQ(JwProtectionOn(), 1u);
}

TEST_F(TorvguardTest, ProtectRefusesWritesAndLetsQueriesThroughUnprotectLetsWritesThrough) {
    Outcome protect = Guard("-p");
    EXPECT_EQ(protect.ExitCode, 0);
    EXPECT_EQ(protect.Output, "protect\n");
    Outcome refused = WriteBlock(kHostNasLun, 100, "refused");
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_NE(refused.Output.find("failed: disk " + Disk(kHostNasLun) + " is protected"), std::string::npos) << refused.Output;
    Outcome inquiry = RunProgram({TORVDISK_PATH, "inquiry", Disk(kHostNasLun)});
    EXPECT_EQ(inquiry.ExitCode, 0) << inquiry.Output;
    EXPECT_NE(inquiry.Output.find("vendor \"QEL\" product \"CORVANITE\""), std::string::npos) << inquiry.Output;
    Outcome geometry = RunProgram({TORVDISK_PATH, "geometry", Disk(kHostNasLun)});
    EXPECT_EQ(geometry.ExitCode, 0) << geometry.Output;
    EXPECT_NE(geometry.Output.find("bytes/sector 512"), std::string::npos);
    Outcome number = RunProgram({TORVDISK_PATH, "number", Disk(kHostNasLun)});
    EXPECT_EQ(number.ExitCode, 0) << number.Output;
    EXPECT_EQ(BlockText(kHostNasLun, 100), "");

    Outcome unprotect = Guard("-u");
    EXPECT_EQ(unprotect.ExitCode, 0);
    EXPECT_EQ(unprotect.Output, "unprotect\n");
    EXPECT_EQ(WriteBlock(kHostNasLun, 100, "let through").ExitCode, 0);
    EXPECT_EQ(BlockText(kHostNasLun, 100), "let through");
    // Only the first two characters count.
    EXPECT_EQ(Guard("-protect-all").Output, "protect\n");
    EXPECT_EQ(JwProtectionOn(), 1u);
}

TEST_F(TorvguardTest, RunsTheCommandLineBetweenUnprotectAndProtect) {
    ASSERT_EQ(Guard("-p").ExitCode, 0);
    Outcome outcome = Guard(DiskCommand("write " + Disk(kHostNasLun) + " 200 'between the two'"));
    EXPECT_EQ(outcome.ExitCode, 0);
    EXPECT_EQ(outcome.Output, "wrote 512 bytes at LBA 200\n");
    EXPECT_EQ(BlockText(kHostNasLun, 200), "between the two");
    EXPECT_EQ(JwProtectionOn(), 1u);
    EXPECT_EQ(WriteBlock(kHostNasLun, 201, "after").ExitCode, 1);
    // The command's own failure changes nothing: protected again, exit code 0.
    Outcome failing = Guard("exit 3");
    EXPECT_EQ(failing.ExitCode, 0);
    EXPECT_EQ(failing.Output, "");
    EXPECT_EQ(JwProtectionOn(), 1u);
}

TEST_F(TorvguardTest, TheNasDisksOfEachKindAreTreatedAsTheirSectorSays) {
    ASSERT_EQ(Guard("-p").ExitCode, 0);
    // The wrong-byte disk is no NAS disk: never claimed, written like any disk.
    EXPECT_EQ(TorvBaseDeviceClaimer(host_.Natives[kHostBadSignatureLun]), nullptr);
    EXPECT_EQ(WriteBlock(kHostBadSignatureLun, 300, "plain").ExitCode, 0);
    // The unreadable one is claimed, but unprotected.
    EXPECT_EQ(TorvBaseDeviceClaimer(host_.Natives[kHostUnreadableLun]), &JwExtension);
    EXPECT_EQ(WriteBlock(kHostUnreadableLun, 300, "unprotected").ExitCode, 0);
    EXPECT_EQ(BlockText(kHostUnreadableLun, 300), "unprotected");
    EXPECT_EQ(WriteBlock(kHostNasLun, 300, "protected").ExitCode, 1);
}

TEST_F(TorvguardTest, WithoutAHostEachFormFailsWithItsText) {
    host_.StopControl();
    std::string marker = host_.Root + "/ran";
    struct FailCase {
        std::string Argument;
        const char* Text;
    };
    const FailCase cases[] = {
        {"-p", "torvguard -p failed.\n"},
        {"-u", "torvguard -u failed.\n"},
        {"touch '" + marker + "'", "Attempt to run default torvguard -u failed.\n"},
    };
    for (const FailCase& c : cases) {
        Outcome outcome = Guard(c.Argument);
        EXPECT_EQ(outcome.ExitCode, 1) << c.Argument;
        EXPECT_EQ(outcome.Output, c.Text);
    }
    EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "the command line must not run";
}

struct InterruptCase {
    int Signal;
    const char* Name;
};

// The command blocks on a FIFO until the test lets it go, so the signal surely arrives while it
// runs; torvguard protects at once, keeps waiting, and protects again at the end.
TEST_F(TorvguardTest, AnInterruptDuringTheCommandProtectsAtOnce) {
    const InterruptCase cases[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},
                                   {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"}, {SIGALRM, "SIGALRM"},
                                   {SIGPIPE, "SIGPIPE"}, {SIGRTMIN + 1, "SIGRTMIN+1"}};
    for (const InterruptCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string ready = MakeFifo((std::string("ready-") + c.Name).c_str());
        std::string go = MakeFifo((std::string("go-") + c.Name).c_str());
        Program guard = Program::Start({TORVGUARD_PATH, "echo ready > '" + ready + "'; cat '" + go + "'"});
        std::ifstream(ready) >> std::ws;  // returns once the command runs
        ASSERT_EQ(JwProtectionOn(), 0u);
        ASSERT_EQ(::kill(guard.Pid, c.Signal), 0);
        EXPECT_TRUE(ProtectionBecomes(1));
        EXPECT_TRUE(guard.Running());
        Guard("-u");  // torvguard protects again when the command ends
        { std::ofstream(go) << "done\n"; }
        Outcome outcome = guard.Finish();
        EXPECT_EQ(outcome.ExitCode, 0);
        EXPECT_EQ(JwProtectionOn(), 1u);
    }
}

TEST_F(TorvguardTest, AFatalFaultProtectsAndThenEndsTheProgram) {
    std::string ready = MakeFifo("ready");
    std::string go = MakeFifo("go");
    Program guard = Program::Start({TORVGUARD_PATH, "echo ready > '" + ready + "'; cat '" + go + "'"});
    std::ifstream(ready) >> std::ws;
    ASSERT_EQ(JwProtectionOn(), 0u);
    ASSERT_EQ(::kill(guard.Pid, SIGSEGV), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(guard.Pid, &status, 0), guard.Pid);
    EXPECT_EQ(JwProtectionOn(), 1u);
    { std::ofstream(go) << "done\n"; }  // lets the orphaned command end, and with it the output
    guard.Pid = ::fork();  // a child that ends at once stands in for the one already waited for
    if (guard.Pid == 0)
        ::_exit(0);
    std::string output = guard.Finish().Output;
    EXPECT_TRUE(WIFSIGNALED(status)) << status << ": " << output;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
}

// Root may switch to another identity; without root the test cannot play another caller.
class TorvguardAdminTest : public TorvguardTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as another user";
        TorvguardTest::SetUp();
        // The root directory lets anyone reach the socket; the socket's own mode and the peer's
        // credentials decide.
        ASSERT_EQ(::chmod(host_.Root.c_str(), 0755), 0);
        socket_ = host_.Root + "/vyrehost.sock";
    }
    std::string socket_;
};

TEST_F(TorvguardAdminTest, ACallerWithoutTheRightToAdministerIsRefusedAndNothingChanges) {
    const Identity nobody{65534, 65534};
    Outcome byMode = RunProgram({TORVGUARD_PATH, "-u"}, nobody);
    EXPECT_EQ(byMode.ExitCode, 1);
    EXPECT_EQ(byMode.Output, "torvguard -u failed.\n");
    EXPECT_EQ(JwProtectionOn(), 1u);
    // Even when the socket's mode lets anyone connect, the peer's credentials keep them out.
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    Outcome byCredentials = RunProgram({TORVGUARD_PATH, "-u"}, nobody);
    EXPECT_EQ(byCredentials.ExitCode, 1);
    EXPECT_EQ(byCredentials.Output, "torvguard -u failed.\n");
    EXPECT_EQ(JwProtectionOn(), 1u);
    bool logged = false;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot())
        logged |= line.Text.find("refused a caller (uid 65534)") != std::string::npos;
    EXPECT_TRUE(logged);
    Outcome command = RunProgram({TORVGUARD_PATH, "touch '" + host_.Root + "/ran'"}, nobody);
    EXPECT_EQ(command.Output, "Attempt to run default torvguard -u failed.\n");
    EXPECT_NE(::access((host_.Root + "/ran").c_str(), F_OK), 0);
}

TEST_F(TorvguardAdminTest, AMemberOfTheSocketsGroupMayAdminister) {
    struct stat info;
    ASSERT_EQ(::stat(socket_.c_str(), &info), 0);
    Outcome member = RunProgram({TORVGUARD_PATH, "-u"}, Identity{65534, info.st_gid});
    EXPECT_EQ(member.ExitCode, 0) << member.Output;
    EXPECT_EQ(member.Output, "unprotect\n");
    EXPECT_EQ(JwProtectionOn(), 0u);
}

}  // namespace
