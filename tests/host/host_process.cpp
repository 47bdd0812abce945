/*
 * Runs programs as child processes and collects their standard output and error as one text.
 * RunProgram goes through the shell and returns at the program's end, while HostProcess forks the
 * host and keeps the read end of its pipe. Its output_ only grows, so a position returned by
 * WaitFor can start the next search. The pipe is read only within WaitFor and Stop, so Output() is
 * as recent as the last of those calls.
 */
#include "host_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

ProgramOutcome RunProgram(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& a : args)
        command += "'" + a + "' ";
    command += "2>&1";
    ProgramOutcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return outcome;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        outcome.Output.append(buffer, n);
    int status = ::pclose(pipe);
    outcome.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::string FreshDirectory(const char* prefix) {
    const char* tmp = std::getenv("TORV_TEST_TMP");
    std::string base = tmp != nullptr ? tmp : "/tmp";
    ::mkdir(base.c_str(), 0755);
    // mkdtemp replaces the six X in place, so pattern then holds the created path.
    std::string pattern = base + "/" + prefix + "-XXXXXX";
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
}

HostProcess::~HostProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        ::close(fd_);
}

bool HostProcess::Start(const std::string& root, const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        std::vector<std::string> args = {VYREHOST_PATH, "--root", root};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, which must not change before execv.
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(VYREHOST_PATH, argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
    // With the parent's write end closed, a child that exits early ends the pipe, and the wait
    // fails at once instead of after 60 seconds.
    return pid_ > 0 && WaitFor("vyrehost: running", 0, 60) != std::string::npos;
}

bool HostProcess::ReadSome(int milliseconds) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout counts as success; false means the output ended or could not be read.
    if (::poll(&p, 1, milliseconds) <= 0)
        return true;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
}

size_t HostProcess::WaitFor(const std::string& text, size_t from, int seconds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        // Searches the collected text, so a match split over two reads is found.
        size_t at = output_.find(text, from);
        if (at != std::string::npos)
            return at + text.size();
        if (std::chrono::steady_clock::now() >= end || !ReadSome(100))
            return std::string::npos;
    }
}

int HostProcess::Stop() {
    if (pid_ <= 0)
        return -1;
    ::kill(pid_, SIGTERM);
    // Up to 400 turns of 50 ms, about 20 seconds. Draining the pipe keeps a host that is still
    // printing from blocking on a full one.
    for (int i = 0; i < 400; ++i) {
        ReadSome(0);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped, so the destructor must not signal this pid again.
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        }
        ::usleep(50000);
    }
    return -1;
}
