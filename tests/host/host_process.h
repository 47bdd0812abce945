// vyrehost and the user programs as processes, for the tests that run them: a host started on a
// fresh root with its output in a pipe (optionally with a low descriptor limit or extra
// environment), or read against a deadline; and a program run to its end. The tests that include
// this compile host_process.cpp with VYREHOST_PATH defined.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A fresh directory under the tests' temporary folder.
std::string FreshDirectory(const char* prefix);
inline std::string FreshRoot() { return FreshDirectory("vyrehost"); }

struct Running {
    pid_t Pid = -1;
    FILE* Out = nullptr;
};

struct HostLaunch {
    std::vector<std::string> Extra;                          // arguments after --root DIR
    rlim_t Descriptors = 0;                                  // 0: the test's own limit
    std::vector<std::pair<std::string, std::string>> Env;  // set in the child only
};

inline Running Start(const std::string& root, const HostLaunch& launch) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::vector<std::string> args = {VYREHOST_PATH, "--root", root};
    args.insert(args.end(), launch.Extra.begin(), launch.Extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        for (const auto& [name, value] : launch.Env) setenv(name.c_str(), value.c_str(), 1);
        if (launch.Descriptors != 0) {
            rlimit limit{launch.Descriptors, launch.Descriptors};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execv(VYREHOST_PATH, argv.data());
        _exit(127);
    }
    close(fds[1]);
    return {pid, fdopen(fds[0], "r")};
}

inline Running Start(const std::string& root, const char* extra = nullptr) {
    HostLaunch launch;
    if (extra != nullptr) launch.Extra.push_back(extra);
    return Start(root, launch);
}

// Reads lines until one contains what; all lines read so far go to seen.
inline bool ReadUntil(FILE* out, const char* what, std::string* seen) {
    char line[1024];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        *seen += line;
        if (std::string(line).find(what) != std::string::npos) return true;
    }
    return false;
}

// The exit status, or -1 when it has not exited within the bound.
inline int WaitExit(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

inline bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

struct ProgramOutcome {
    int ExitCode = -1;
    std::string Output;  // standard output and standard error together
};

// Runs the program with the environment of this process (TORV_ROOT included) to its end.
ProgramOutcome RunProgram(const std::vector<std::string>& args);

class HostProcess {
public:
    ~HostProcess();
    // Starts vyrehost with these arguments after "--root ROOT" and waits for "vyrehost: running".
    bool Start(const std::string& root, const std::vector<std::string>& extra = {});
    // Waits until the output from `from` on contains text; the position after it, or npos.
    size_t WaitFor(const std::string& text, size_t from, int seconds);
    const std::string& Output() const { return output_; }
    pid_t Pid() const { return pid_; }
    // SIGTERM and the exit code; -1 when it did not exit in time.
    int Stop();

private:
    bool ReadSome(int milliseconds);
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
};
