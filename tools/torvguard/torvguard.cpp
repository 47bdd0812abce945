// torvguard: protects or unprotects the NAS disks, or unprotects them, runs one command line and
// protects them again. An interrupt, a termination or a break while the command runs protects
// the disks at once; a fatal fault protects them before the program ends with it.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jw_iocmd.h"
#include "libmp.h"

namespace {

// The signals that protect the disks: the asynchronous ones (the break signal of a console is
// SIGHUP here), after which the program goes on, and the fatal faults, after which it ends.
// Every other signal whose default would end the program is taken as a stop signal too, so that
// no catchable signal leaves the disks unprotected; the real-time signals are added at run time.
const int kStopSignals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE, SIGALRM,
                            SIGPOLL, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGSTKFLT, SIGPWR};
const int kFatalSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGABRT, SIGBUS, SIGTRAP, SIGSYS};

// The stop signals are blocked and read from a signal descriptor by the protector thread, as
// console events come on a thread of their own. A fatal fault's handler may do only what is safe
// in a signal: it hands the fault to the protector through a pipe and waits for its word before
// it ends the program with the fault. The protector sends the protect on a core handle of its
// own (the core takes no locks, so the handle is opened before the thread starts), ordered after
// a command the main thread has in flight.
int gStopSignals = -1;
int gFaultPipe[2] = {-1, -1};
int gProtectedPipe[2] = {-1, -1};
std::atomic<pid_t> gProtectorThread{0};  // lock-free: read in a signal handler
VyreCoreHandle gProtectorCore;
std::mutex gCommandMutex;

void Usage() {
    std::printf("torvguard version 1.0\n");
    std::printf("usage: torvguard <quoted command string>\n");
    std::printf("\t<quoted command string> unprotect vkrt devices, execute command, reprotect vkrt devices\n");
}

sigset_t StopSignalSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kStopSignals)
        sigaddset(&set, signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&set, signal);
    return set;
}

// Only the status word decides: the driver's answer, the base's, or the open's Windows error.
bool SendJw(u32 command) {
    std::lock_guard<std::mutex> guard(gCommandMutex);
    u32 status = 1;
    LibmpIocmd(JW_EXTENSION_NAME, command, nullptr, 0, &status);
    return status == 0;
}

void OnFatalSignal(int signal) {
    unsigned char number = static_cast<unsigned char>(signal);
    ssize_t ignored = ::write(gFaultPipe[1], &number, 1);
    (void)ignored;
    // A fault of the protector itself has nobody to wait for.
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != gProtectorThread) {
        char done;
        while (::read(gProtectedPipe[0], &done, 1) < 0 && errno == EINTR) {
        }
    }
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    ::raise(signal);  // delivered with the default action once this handler returns
}

void Protect(bool fatal) {
    // A fatal fault may have stopped the main thread inside a command: do not wait for it then.
    std::unique_lock<std::mutex> lock(gCommandMutex, std::defer_lock);
    if (fatal)
        lock.try_lock();
    else
        lock.lock();
    u32 status = 1;
    VyreCoreIocmd(&gProtectorCore, JW_EXTENSION_NAME, JW_IOC_PROTECT_BRANTOR, nullptr, 0, &status);
    if (status != 0) {
        std::printf("Set torvguard -p failed.\n");
        std::fflush(stdout);
    }
}

void Protector() {
    gProtectorThread = static_cast<pid_t>(::syscall(SYS_gettid));
    for (;;) {
        pollfd sources[2] = {{gStopSignals, POLLIN, 0}, {gFaultPipe[0], POLLIN, 0}};
        if (::poll(sources, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (sources[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(gStopSignals, &info, sizeof info) == sizeof info)
                Protect(false);
        }
        if (sources[1].revents & POLLIN) {
            unsigned char number;
            if (::read(gFaultPipe[0], &number, 1) == 1) {
                Protect(true);
                char done = 1;
                ssize_t ignored = ::write(gProtectedPipe[1], &done, 1);
                (void)ignored;
            }
        }
    }
}

void InstallSignalHandling() {
    sigset_t stop = StopSignalSet();
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread started after this inherits it
    gStopSignals = ::signalfd(-1, &stop, SFD_CLOEXEC);
    if (gStopSignals < 0 || ::pipe2(gFaultPipe, O_CLOEXEC) != 0 || ::pipe2(gProtectedPipe, O_CLOEXEC) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);  // no protector: default actions
        return;
    }
    VyreCoreOpen(&gProtectorCore, nullptr);
    std::thread(Protector).detach();
    struct sigaction action {};
    action.sa_handler = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : kFatalSignals)
        sigaction(signal, &action, nullptr);
}

// The command line with the shell, waited for; its exit status is not looked at. Unlike the
// runtime's system, nothing is ignored while it runs: a signal protects at once.
void RunCommandLine(const char* commandLine) {
    std::fflush(stdout);
    pid_t child = ::fork();
    if (child == 0) {
        for (int signal : kFatalSignals)
            std::signal(signal, SIG_DFL);
        sigset_t stop = StopSignalSet();
        sigprocmask(SIG_UNBLOCK, &stop, nullptr);
        ::execl("/bin/sh", "sh", "-c", commandLine, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (child < 0)
        return;
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

int RunProtected(const char* commandLine) {
    if (!SendJw(JW_IOC_UNPROTECT_BRANTOR)) {
        std::printf("Attempt to run default torvguard -u failed.\n");
        return 1;
    }
    RunCommandLine(commandLine);
    if (!SendJw(JW_IOC_PROTECT_BRANTOR)) {
        std::printf("Attempt to run default torvguard -p failed.\n");
        return 1;
    }
    return 0;
}

int Switch(u32 command, const char* success, const char* failure) {
    if (!SendJw(command)) {
        std::printf("%s", failure);
        return 1;
    }
    std::printf("%s", success);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        Usage();
        return 1;
    }
    InstallSignalHandling();
    const char* argument = argv[1];
    int exitCode;
    if (argument[0] != '-') {
        exitCode = RunProtected(argument);
    } else if (argument[1] == 'p') {
        exitCode = Switch(JW_IOC_PROTECT_BRANTOR, "protect\n", "torvguard -p failed.\n");
    } else if (argument[1] == 'u') {
        exitCode = Switch(JW_IOC_UNPROTECT_BRANTOR, "unprotect\n", "torvguard -u failed.\n");
    } else {
        Usage();
        exitCode = 0;
    }
    std::fflush(stdout);
    return exitCode;
}
