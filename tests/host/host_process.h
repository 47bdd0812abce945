// vyrehost and the user programs as processes, for the tests that run them: a host started on a
// fresh root with its output read against a deadline, and a program run to its end.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

struct ProgramOutcome {
    int ExitCode = -1;
    std::string Output;  // standard output and standard error together
};

// Runs the program with the environment of this process (TORV_ROOT included) to its end.
ProgramOutcome RunProgram(const std::vector<std::string>& args);

// A fresh directory under the tests' temporary folder.
std::string FreshDirectory(const char* prefix);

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
