// The management library's reader of a saved configuration ("torvcli.custom", as any program or
// person may have written it): the version record, the record helpers, and the whole load. A
// record the library cannot go on without ends the process by design, so the load runs in a child
// whose only accepted ends are a return and that designed end (its message, exit code 1).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "libmp_restore.h"

namespace {

#define ABORT_MESSAGE "Unrecoverable error occurred. Aborting.\n"

std::string gRoot, gFile;
int gMessages = -1;  // the child's print callback writes here

void RemoveRoot(void) {
    std::error_code ignored;
    std::filesystem::remove_all(gRoot, ignored);
}

void MakeRoot(void) {
    if (!gRoot.empty())
        return;
    std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-custom-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        abort();
    gRoot = pattern;
    std::filesystem::create_directories(gRoot + "/Windows/system32/drivers/etc");
    gFile = gRoot + "/torvcli.custom";
    setenv("TORV_ROOT", pattern.c_str(), 1);
    setenv("TORV_REGISTRY", (pattern + "/registry.db").c_str(), 1);
    atexit(RemoveRoot);
}

void ToPipe(u32, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0 && std::strcmp(text, ABORT_MESSAGE) == 0 && write(gMessages, text, std::strlen(text)) < 0)
        _exit(3);
}

void Quiet(u32, const char*, ...) {}

// What needs no abort: the version, and each line's inquiry text and volume key.
void ReadInProcess(const u8* data, size_t size) {
    VyreCoreVersion version;
    LibmpReadConfigVersion(gFile.c_str(), &version);
    int newer = 0;
    LibmpCheckConfigVersion(gFile.c_str(), &newer);
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        u8 inquiry[256];
        LibmpDecodeInquiryField(line.c_str(), 26, inquiry);
        u8 key[40];
        for (i32 c = 0; c < 4; ++c)
            LibmpVolumeKeyOf(line.c_str(), 5, c, key);
    }
}

void LoadInChild(void) {
    int fds[2];
    if (pipe(fds) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        gMessages = fds[1];
        LibmpInit(LIBMP_INTERFACE_VERSION, 0, ToPipe, 0);
        LibmpLoadConfig(gFile.c_str(), 4);
        LibmpTeardown();
        _exit(0);
    }
    close(fds[1]);
    char seen[sizeof ABORT_MESSAGE] = {};
    ssize_t got = read(fds[0], seen, sizeof seen - 1);
    close(fds[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        abort();
    bool designed = WEXITSTATUS(status) == 1 && got > 0 && std::strcmp(seen, ABORT_MESSAGE) == 0;
    if (WEXITSTATUS(status) != 0 && !designed)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    MakeRoot();
    {
        std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    LibmpInit(LIBMP_INTERFACE_VERSION, 0, Quiet, 0);
    ReadInProcess(data, size);
    LibmpTeardown();
    LoadInChild();
    return 0;
}
