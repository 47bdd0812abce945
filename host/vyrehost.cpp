// vyrehost: the simulated Windows server. Boots the base with every driver, as a machine the
// package is installed on, over the storage network given (or the built-in default), serves the
// control device and the disks to user programs over a socket under its root, prints each
// event-log entry as it is raised, and stops cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include "host_root.h"
#include "torv_control.h"
#include "torv_disk_table.h"
#include "torv_devices.h"
#include "torv_host.h"

#include "torv_machine.h"

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vyrehost [--root DIR] [--network FILE]\n"
                 "  --root DIR      the machine's root (default $TORV_ROOT, else ./torv-root)\n"
                 "  --network FILE  the storage network (default: the built-in one)\n");
}

struct Args {
    std::string Root;
    std::string NetworkFile;
};

// 0 parsed, 1 asked for help, -1 bad arguments.
int ParseArgs(int argc, char** argv, Args* args) {
    const char* envRoot = std::getenv("TORV_ROOT");
    if (envRoot != nullptr) args->Root = envRoot;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-h" || a == "--help") return 1;
        if (a == "--root" || a == "--network") {
            if (i + 1 >= argc || argv[i + 1][0] == 0) {
                std::fprintf(stderr, "vyrehost: %s needs a value\n", argv[i]);
                return -1;
            }
            (a == "--root" ? args->Root : args->NetworkFile) = argv[++i];
            continue;
        }
        std::fprintf(stderr, "vyrehost: unknown argument '%s'\n", argv[i]);
        return -1;
    }
    return 0;
}

// Threads of this process, from /proc.
int CountThreads(void) {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return -1;
    int count = 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

// The disks, one line each, by the disk numbers torvdisk takes: the table torvdisk list prints.
void PrintDisks(void) {
    std::vector<TorvDiskEntry> disks = TorvControlListDisks();
    std::printf("vyrehost: %zu disks\n%s", disks.size(), TorvDiskTable(disks.data(), static_cast<u32>(disks.size())).c_str());
}

// A link taken down or up through the control channel, told as it happens.
int SetLinkByHand(const char* name, int up) {
    int result = TorvMachineSetLink(name, up);
    if (result == 0)
        std::printf("vyrehost: link %s %s\n", name, up != 0 ? "up" : "down");
    std::fflush(stdout);
    return result;
}

// ThreadSanitizer keeps a thread of its own in the process.
#if defined(__SANITIZE_THREAD__)
constexpr int kOwnThreads = 2;
#else
constexpr int kOwnThreads = 1;
#endif

// A clean stop leaves only this thread and no block of driver or base memory. A thread that has
// let go of everything may still be on its way out of the kernel: it is given a moment.
int ReportLeftovers(void) {
    u64 blocks = TorvMemTotalCount();
    int threads = CountThreads();
    for (int wait = 0; wait < 200 && threads > kOwnThreads; wait++) {
        usleep(10000);
        threads = CountThreads();
    }
    if (blocks == 0 && threads == kOwnThreads) return 0;
    std::fprintf(stderr, "vyrehost: stopped with %llu blocks still allocated and %d threads\n",
                 static_cast<unsigned long long>(blocks), threads);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Args args;
    int parsed = ParseArgs(argc, argv, &args);
    if (parsed != 0) {
        Usage(parsed > 0 ? stdout : stderr);
        return parsed > 0 ? 0 : 2;
    }
    if (args.Root.empty()) args.Root = "torv-root";
    std::string error;
    if (TorvHostClaimRoot(args.Root.c_str(), &error) != 0) {
        std::fprintf(stderr, "vyrehost: %s\n", error.c_str());
        return 1;
    }

    SimNetworkDesc network;
    if (!args.NetworkFile.empty()) {
        if (SimLoadNetworkFile(args.NetworkFile.c_str(), &network, &error) != 0 ||
            SimCheckNetwork(network, &error) != 0) {
            std::fprintf(stderr, "vyrehost: %s: %s\n", args.NetworkFile.c_str(), error.c_str());
            return 1;
        }
    } else {
        SimDefaultNetwork(&network);
    }

    // Every thread the machine starts inherits this mask, so the stop signals reach only the
    // sigwait below and the machine is torn down on this thread.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    TorvMachineOptions options{};
    options.Root = args.Root.c_str();
    options.Network = &network;
    options.EchoEvents = 1;
    options.Installed = 1;
    if (TorvMachineBoot(&options, &error) != 0) {
        std::fprintf(stderr, "vyrehost: %s\n", error.c_str());
        return 1;
    }
    TorvControlSetLinkHandler(SetLinkByHand);
    TorvControlOptions control{};
    control.Root = args.Root.c_str();
    if (TorvControlStart(&control, &error) != 0) {
        std::fprintf(stderr, "vyrehost: %s\n", error.c_str());
        TorvMachineShutdown();
        return 1;
    }
    PrintDisks();
    std::printf("vyrehost: running with root %s, %zu native paths; stop with Ctrl-C\n",
                args.Root.c_str(), TorvMachinePaths().size());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("vyrehost: %s, stopping\n", signal == SIGINT ? "interrupted" : "terminated");
    // A connection thread may sleep in a driver's command (the configuration-change wait): the
    // drivers' stop wakes it and refuses new commands, so the channel's threads are waited for
    // only after it, and before the base forgets the devices they may still hold.
    TorvMachineStopDrivers();
    TorvControlStop();
    TorvMachineShutdown();
    if (ReportLeftovers() != 0) return 1;
    std::printf("vyrehost: stopped\n");
    return 0;
}
