// vyrehost as a child of the test: started on a root with its output (both streams) in a pipe,
// optionally with a low descriptor limit or extra environment; and the user programs run beside it.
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

inline std::string FreshRoot() {
    const char* base = std::getenv("TORV_TEST_TMP");
    std::string dir = std::string(base != nullptr ? base : "/tmp");
    mkdir(dir.c_str(), 0755);
    std::string pattern = dir + "/vyrehost-XXXXXX";
    std::string root = mkdtemp(pattern.data());
    return root;
}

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

struct Outcome {
    int ExitCode = -1;
    std::string Output;
};

// Runs a program with the environment of this process and its output captured.
inline Outcome RunProgram(const std::vector<std::string>& args) {
    std::string command;
    for (const std::string& a : args)
        command += "'" + a + "' ";
    command += "2>&1";
    Outcome outcome;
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
