// vyrehost under hostile callers and a hostile machine: connections past its descriptors, a thread
// that cannot be started, connections it ends, a second host on its root, roots it must refuse
// and a pass-through record with a wild offset. After each, the host still answers torvguard.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "host_process.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "nt/nt_types.h"
#include "win32/win32_channel.h"

namespace {

// A raw connection to the host's channel, as a hostile or careless caller holds one.
int Connect(const std::string& root, bool nonBlocking = false) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = TorvChannelSocketPath(root.c_str());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
        !(nonBlocking && (errno == EAGAIN || errno == EINPROGRESS))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TorvChannelRequest Frame(u32 op, u32 inLength, u32 outLength = 0, u32 code = 0) {
    TorvChannelRequest request{};
    request.Magic = TORV_CHANNEL_MAGIC;
    request.Op = op;
    request.Code = code;
    request.InLength = inLength;
    request.OutLength = outLength;
    return request;
}

// The frame's header, then its input when there is one (a frame may promise more than it sends).
bool Send(int fd, const TorvChannelRequest& request, const void* in = nullptr) {
    return TorvChannelSend(fd, &request, sizeof(request)) && (in == nullptr || TorvChannelSend(fd, in, request.InLength));
}

bool Readable(int fd, int milliseconds) {
    pollfd wait = {fd, POLLIN, 0};
    return ::poll(&wait, 1, milliseconds) == 1;
}

// The reply's header and its output; false when none came.
bool ReceiveReply(int fd, TorvChannelReply* reply, std::vector<u8>* out = nullptr) {
    if (!Readable(fd, 10000) || !TorvChannelReceive(fd, reply, sizeof(*reply)))
        return false;
    std::vector<u8> bytes(reply->OutLength + reply->SideLength);
    if (!TorvChannelReceive(fd, bytes.data(), bytes.size()))
        return false;
    if (out != nullptr)
        out->assign(bytes.begin(), bytes.begin() + reply->OutLength);
    return true;
}

// The connection has been closed by the host: the end of the stream comes (or its reset, when
// the host left bytes unread), not a wait.
bool SeesTheEnd(int fd) {
    char byte;
    if (!Readable(fd, 10000))
        return false;
    ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

NTSTATUS Open(int fd, const char* device) {
    TorvChannelReply reply{};
    if (!Send(fd, Frame(TORV_CHANNEL_OPEN, static_cast<u32>(std::strlen(device))), device) ||
        !ReceiveReply(fd, &reply))
        return STATUS_UNSUCCESSFUL;
    return static_cast<NTSTATUS>(reply.Status);
}

ProgramOutcome Protect(const std::string& root) {
    ::setenv("TORV_ROOT", root.c_str(), 1);
    return RunProgram({TORVGUARD_PATH, "-p"});
}

class HostUnderStress : public ::testing::Test {
protected:
    void Boot(const HostLaunch& launch = HostLaunch()) {
        root_ = FreshRoot();
        host_ = Start(root_, launch);
        ASSERT_GT(host_.Pid, 0);
        ASSERT_TRUE(ReadUntil(host_.Out, "running", &seen_)) << seen_;
    }

    void TearDown() override {
        for (int fd : held_)
            ::close(fd);
        if (host_.Pid <= 0)
            return;
        ::kill(host_.Pid, SIGTERM);
        ReadUntil(host_.Out, "stopped", &seen_);
        EXPECT_EQ(WaitExit(host_.Pid, 30), 0) << seen_;
        std::fclose(host_.Out);
    }

    // Until the host serves a new connection again (the ended ones may still be on their way out).
    void WaitServed() {
        for (int attempt = 0; attempt < 200; ++attempt) {
            int fd = Connect(root_);
            NTSTATUS status = fd >= 0 ? Open(fd, "Torv2") : STATUS_UNSUCCESSFUL;
            if (fd >= 0)
                ::close(fd);
            if (status == STATUS_SUCCESS)
                return;
            ::usleep(50000);
        }
        ADD_FAILURE() << "the host serves no new connection";
    }

    // A new connection is refused with the reason, and closed.
    void ExpectRefused() {
        int fd = Connect(root_);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        EXPECT_EQ(Open(fd, "Torv2"), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_TRUE(SeesTheEnd(fd));
    }

    // The host answers a protect as a user program sends it.
    void ExpectAnswers() {
        ProgramOutcome outcome = Protect(root_);
        EXPECT_EQ(outcome.ExitCode, 0) << outcome.Output << seen_;
        EXPECT_EQ(outcome.Output, "protect\n");
    }

    std::string root_;
    Running host_;
    std::string seen_;
    std::vector<int> held_;
};

// Seconds of processor time the host has used.
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t at = text.rfind(')');
    std::vector<std::string> fields;
    size_t start = at + 2;
    for (size_t space; (space = text.find(' ', start)) != std::string::npos; start = space + 1)
        fields.push_back(text.substr(start, space - start));
    // utime and stime are the 14th and 15th fields; the first two precede the ')'.
    return (std::stod(fields.at(11)) + std::stod(fields.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// With a low descriptor limit, idle connections past it neither wedge the host nor make it spin;
// once they are gone it answers again. At 24 descriptors the process runs out before the
// connection cap; at 64 the cap refuses the excess.
class HostAtTheDescriptorLimit : public HostUnderStress, public ::testing::WithParamInterface<rlim_t> {};

TEST_P(HostAtTheDescriptorLimit, ConnectionsPastItLeaveTheHostServingOnceTheyAreGone) {
    HostLaunch launch;
    launch.Descriptors = GetParam();
    Boot(launch);
    for (rlim_t i = 0; i < 2 * GetParam(); ++i) {
        int fd = Connect(root_, true);
        if (fd >= 0)
            held_.push_back(fd);
    }
    double before = CpuSeconds(host_.Pid);
    ::usleep(1000000);
    EXPECT_LT(CpuSeconds(host_.Pid) - before, 0.5) << "the host spins on a failing accept";
    for (int fd : held_)
        ::close(fd);
    held_.clear();
    WaitServed();
    ExpectAnswers();
}

INSTANTIATE_TEST_SUITE_P(Limits, HostAtTheDescriptorLimit, ::testing::Values(rlim_t{24}, rlim_t{64}));

TEST_F(HostUnderStress, AConnectionPastTheCapIsRefusedWithAReason) {
    HostLaunch launch;
    launch.Descriptors = 64;  // a cap of 32 connections
    Boot(launch);
    for (int i = 0; i < 32; ++i) {
        int fd = Connect(root_);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        ASSERT_EQ(Open(fd, "Torv2"), STATUS_SUCCESS);  // surely served before the next comes
    }
    ExpectRefused();
    // A caller whose request comes in pieces still gets the reason, not a closed socket.
    int fd = Connect(root_);
    ASSERT_GE(fd, 0);
    held_.push_back(fd);
    const char device[] = "Torv2";
    ASSERT_TRUE(Send(fd, Frame(TORV_CHANNEL_OPEN, sizeof(device) - 1)));
    ::usleep(200000);
    ASSERT_TRUE(TorvChannelSend(fd, device, sizeof(device) - 1));
    TorvChannelReply reply{};
    ASSERT_TRUE(ReceiveReply(fd, &reply));
    EXPECT_EQ(static_cast<NTSTATUS>(reply.Status), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(SeesTheEnd(fd));
    ::close(held_.front());
    held_.erase(held_.begin());
    WaitServed();
    ExpectAnswers();
}

TEST_F(HostUnderStress, AConnectionWhoseThreadCannotStartIsRefusedAndTheHostGoesOn) {
    std::string failFile = FreshRoot() + "/no-threads";
    HostLaunch launch;
    launch.Env = {{"LD_PRELOAD", FAIL_THREADS_SHIM_PATH},
                  {"TORV_FAIL_THREADS_FILE", failFile},
                  {"ASAN_OPTIONS", "detect_leaks=1:verify_asan_link_order=0"}};
    Boot(launch);
    ExpectAnswers();
    { std::ofstream(failFile) << "\n"; }
    ExpectRefused();
    ::unlink(failFile.c_str());
    ExpectAnswers();
}

// Kilobytes of memory the host has resident.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// Headers that promise the largest transfers and send nothing more cost the host nothing yet.
TEST_F(HostUnderStress, PromisedBytesThatNeverComeTakeNoMemory) {
    Boot();
    long before = ResidentKb(host_.Pid);
    TorvChannelRequest promise = Frame(TORV_CHANNEL_IOCTL, TORV_CHANNEL_MAX_TRANSFER, TORV_CHANNEL_MAX_TRANSFER);
    promise.SideLength = TORV_CHANNEL_MAX_TRANSFER;
    for (int i = 0; i < 40; ++i) {
        int fd = Connect(root_);
        ASSERT_GE(fd, 0);
        held_.push_back(fd);
        ASSERT_TRUE(Send(fd, promise));
    }
    WaitServed();  // every promise has been read by now: connections are served in order
    EXPECT_LT(ResidentKb(host_.Pid) - before, 96 * 1024) << "kilobytes taken for bytes not sent";
    ExpectAnswers();
}

struct EndCase {
    const char* What;
    TorvChannelRequest Request;
    bool Unprivileged;
};

// A connection the host ends is closed then and there: the peer reads the end of the stream
// (after the refusal, for a caller without the right to administer).
TEST_F(HostUnderStress, AConnectionTheHostEndsIsClosedAtOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    Boot();
    // Anyone may reach the socket; the peer's credentials decide.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(TorvChannelSocketPath(root_.c_str()).c_str(), 0666), 0);
    TorvChannelRequest badMagic = Frame(TORV_CHANNEL_OPEN, 0);
    badMagic.Magic = 0x12345678;
    const EndCase cases[] = {
        {"a bad magic", badMagic, false},
        {"an oversize length", Frame(TORV_CHANNEL_IOCTL, TORV_CHANNEL_MAX_TRANSFER + 1), false},
        {"a refused caller", Frame(TORV_CHANNEL_OPEN, 0), true},
    };
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.What);
        pid_t child = ::fork();
        if (child == 0) {
            if (c.Unprivileged && (::setgid(65534) != 0 || ::setuid(65534) != 0))
                ::_exit(3);
            int fd = Connect(root_);
            if (fd < 0 || !Send(fd, c.Request))
                ::_exit(4);
            TorvChannelReply reply{};
            if (c.Unprivileged && (!ReceiveReply(fd, &reply) || reply.Status != static_cast<u32>(STATUS_ACCESS_DENIED)))
                ::_exit(5);
            // The host waits for nothing more, and a second frame is not needed to see the end.
            ::_exit(SeesTheEnd(fd) ? 0 : 6);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    ExpectAnswers();
}

// A pass-through without data whose offset lies far outside any buffer: nothing is formed from
// the offset, so the host lives on (under the sanitizers an out-of-range address ends it).
TEST_F(HostUnderStress, APassThroughWithAWildOffsetAndNoDataLeavesTheHostServing) {
    Boot();
    SCSI_PASS_THROUGH record{};
    record.Length = sizeof(record);
    record.CdbLength = 6;  // TEST UNIT READY
    record.DataIn = SCSI_IOCTL_DATA_UNSPECIFIED;
    record.TimeOutValue = 10;
    record.DataBufferOffset = 1ull << 63;  // past the end of any address, however it is read
    u32 opened = 0;
    for (int disk = 0; disk < 8; ++disk) {
        int fd = Connect(root_);
        ASSERT_GE(fd, 0);
        std::string name = "PhysicalDrive" + std::to_string(disk);
        if (Open(fd, name.c_str()) == STATUS_SUCCESS) {
            ++opened;
            TorvChannelReply reply{};
            ASSERT_TRUE(Send(fd, Frame(TORV_CHANNEL_IOCTL, sizeof(record), sizeof(record), IOCTL_SCSI_PASS_THROUGH),
                             &record));
            EXPECT_TRUE(ReceiveReply(fd, &reply)) << name;
        }
        ::close(fd);
    }
    EXPECT_GT(opened, 0u);
    ExpectAnswers();
}

// A second host on a root that one serves refuses to start and leaves the first one's socket
// alone; the first host goes on serving.
TEST_F(HostUnderStress, ASecondHostOnTheRootRefusesAndLeavesTheFirstServing) {
    Boot();
    Running second = Start(root_);
    ASSERT_GT(second.Pid, 0);
    std::string said;
    ReadUntil(second.Out, "never", &said);
    EXPECT_EQ(WaitExit(second.Pid, 10), 1);
    std::fclose(second.Out);
    EXPECT_NE(said.find("is in use by another host"), std::string::npos) << said;
    EXPECT_TRUE(Exists(TorvChannelSocketPath(root_.c_str())));
    ExpectAnswers();
}

struct RootCase {
    const char* What;
    std::string (*Prepare)(const std::string& dir);  // the root to start on
    const char* Said;
};

std::string RootInAFile(const std::string& dir) {
    std::ofstream(dir + "/file") << "x";
    return dir + "/file/root";
}
std::string RootIsAFile(const std::string& dir) {
    std::ofstream(dir + "/file") << "x";
    return dir + "/file";
}
std::string RootAnyoneMayWrite(const std::string& dir) {
    ::chmod(dir.c_str(), 0777);
    return dir;
}
std::string RootOfAnotherUser(const std::string& dir) {
    return ::geteuid() == 0 && ::chown(dir.c_str(), 65534, 65534) == 0 ? dir : "";
}
std::string LogIsAFile(const std::string& dir) {
    std::ofstream(dir + "/log") << "x";
    return dir;
}
std::string LogFileIsALink(const std::string& dir) {
    ::mkdir((dir + "/log").c_str(), 0755);
    return ::symlink((dir + "/elsewhere").c_str(), (dir + "/log/trace.log").c_str()) == 0 ? dir : "";
}
std::string RegistryIsNoDatabase(const std::string& dir) {
    std::ofstream(dir + "/registry.db") << std::string(4096, 'x');
    return dir;
}

// A root the host cannot use, or must not: it says which and why, and does not boot.
TEST(VyrehostRoot, ARootItCannotUseIsRefusedWithTheReason) {
    const RootCase cases[] = {
        {"under a file", RootInAFile, "cannot be created: Not a directory"},
        {"a file", RootIsAFile, "is not a directory"},
        {"writable by anyone", RootAnyoneMayWrite, "is writable by others (mode 0777)"},
        {"of another user", RootOfAnotherUser, "belongs to uid 65534"},
        {"with a file for its log directory", LogIsAFile, "log directory"},
        {"with a link for a log file", LogFileIsALink, "trace.log cannot be opened: it is a symbolic link"},
        {"with a broken registry", RegistryIsNoDatabase, "registry.db cannot be opened: file is not a database"},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.What);
        std::string root = c.Prepare(FreshRoot());
        if (root.empty()) {
            std::printf("skipped: %s needs root\n", c.What);
            continue;
        }
        Running host = Start(root);
        ASSERT_GT(host.Pid, 0);
        std::string said;
        ReadUntil(host.Out, "never", &said);
        EXPECT_EQ(WaitExit(host.Pid, 30), 1) << said;
        std::fclose(host.Out);
        EXPECT_NE(said.find(c.Said), std::string::npos) << said;
        EXPECT_EQ(said.find("running"), std::string::npos) << said;
    }
}

}  // namespace
