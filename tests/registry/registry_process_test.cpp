// Several processes on one registry store: what one writes the other reads, and writers in
// different processes at the same time lose nothing.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "registry/registry_store.h"
#include "registry_testing.h"

// Runs a helper program on the store file this process also has open, and checks its exit code and
// what it printed. StartPeer launches it with its standard output on a pipe and returns at once,
// so several can run together. FinishPeer reads that pipe to the end and then collects the exit
// code; it must be called once for each started peer, since it also closes the pipe. RunPeer does
// both in a row.
extern char** environ;

namespace {

constexpr char kLam[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";

struct Peer {
    // Stays -1 when the peer could not be started, which FinishPeer reports as exit code -1.
    pid_t Pid = -1;
    int Output = -1;
};

Peer StartPeer(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    std::string program = TORV_REGISTRY_PEER;
    argv.push_back(program.data());
    // posix_spawn wants writable char pointers. The copies are complete before any pointer is
    // taken, and must not change until the spawn returns.
    std::vector<std::string> copies = args;
    for (std::string& arg : copies)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    int pipeFds[2];
    Peer peer;
    if (pipe(pipeFds) != 0)
        return peer;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
    // A failed spawn leaves the pid unspecified, so it is set back to -1.
    if (posix_spawn(&peer.Pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        peer.Pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // While this process held the write end, FinishPeer's read would never see the end of the
    // output. Closing it here also keeps later peers from inheriting it.
    close(pipeFds[1]);
    peer.Output = pipeFds[0];
    return peer;
}

// Waits for the peer; its exit code, and what it printed in *output.
int FinishPeer(Peer peer, std::string* output)
{
    char chunk[256];
    ssize_t got;
    // Reads before waiting: a peer blocked on a full pipe would never exit.
    while ((got = read(peer.Output, chunk, sizeof chunk)) > 0)
        output->append(chunk, static_cast<size_t>(got));
    close(peer.Output);
    int status = 0;
    // The pid is tested first because waitpid with -1 would wait for any child, perhaps another
    // test peer.
    if (peer.Pid < 0 || waitpid(peer.Pid, &status, 0) != peer.Pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int RunPeer(const std::vector<std::string>& args, std::string* output)
{
    return FinishPeer(StartPeer(args), output);
}

class RegistryProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.Made());
        file_ = dir_.File("registry.db");
        ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(file_.c_str()));
    }
    void TearDown() override { TorvRegStoreClose(); }

    TorvFreshDir dir_;
    std::string file_;
};

TEST_F(RegistryProcesses, AValueWrittenByOneProcessIsReadByAnother)
{
    ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLam, "UnsignedDriverOveride", 0x01020304));
    std::string output;
    // Key and name are spelled in another case than they were written, so this also covers lookup
    // across processes regardless of case.
    ASSERT_EQ(0, RunPeer({file_, "get", "system\\currentcontrolset\\control\\qeltorvane\\LAM", "unsigneddriveroveride"},
                         &output));
    // Type 4 is REG_DWORD; the bytes of 0x01020304 are stored lowest first.
    EXPECT_EQ("4 04030201\n", output);

    // FinishPeer appends, so the earlier output has to go first.
    output.clear();
    ASSERT_EQ(0, RunPeer({file_, "get", kLam, "ManagedLams"}, &output));
    EXPECT_EQ("NO_VALUE\n", output);
    output.clear();
    ASSERT_EQ(0, RunPeer({file_, "get", "System\\NoSuchKey", "ManagedLams"}, &output));
    EXPECT_EQ("NO_KEY\n", output);

    // And back: the peer writes while this process keeps its connection open.
    ASSERT_EQ(0, RunPeer({file_, "set-dword", kLam, "UnsignedDriverOveride", "0"}, &output));
    // Starts as all ones, so the expected 0 can only come from the store.
    u32 value = 0xFFFFFFFF;
    u32 size = sizeof value;
    ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kLam, "UnsignedDriverOveride", nullptr, &value, &size));
    EXPECT_EQ(0u, value);
}

TEST_F(RegistryProcesses, WritersInSeveralProcessesAtOnceLoseNothing)
{
    constexpr u32 kPeers = 4;
    constexpr u32 kEach = 150;
    std::vector<Peer> peers;
    for (u32 i = 0; i < kPeers; ++i)
        peers.push_back(StartPeer({file_, "fill", kLam, "peer" + std::to_string(i) + "-", std::to_string(kEach)}));
    // This process writes at the same time, into the same key.
    for (u32 i = 0; i < kEach; ++i)
        ASSERT_EQ(TORV_REG_OK, TorvRegSetDword(kLam, ("self-" + std::to_string(i)).c_str(), i));
    // All peers must have finished before the check below, or a value not yet written would look
    // lost.
    for (Peer& peer : peers) {
        std::string output;
        EXPECT_EQ(0, FinishPeer(peer, &output));
    }
    // One pass more than there are peers: the last, p == kPeers, checks this process's own "self-"
    // values. That makes 5 x 150 = 750 in all.
    for (u32 p = 0; p <= kPeers; ++p) {
        std::string prefix = p < kPeers ? "peer" + std::to_string(p) + "-" : "self-";
        for (u32 i = 0; i < kEach; ++i) {
            u32 value = 0xFFFFFFFF;
            u32 size = sizeof value;
            ASSERT_EQ(TORV_REG_OK, TorvRegQueryValue(kLam, (prefix + std::to_string(i)).c_str(), nullptr, &value, &size))
                << prefix << i;
            EXPECT_EQ(i, value);
        }
    }
}

}  // namespace
