// The management library's reader of a saved configuration ("torvcli.custom", as any program or
// person may have written it): the version record, the record helpers, and the whole load. A
// record the library cannot go on without ends the process by design (its message, then exit code
// 1); the target is linked with exit wrapped, so that this designed end comes back here as an
// exception while a load runs, and any other exit stays a finding.
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "libmp_restore.h"

#define ABORT_MESSAGE "Unrecoverable error occurred. Aborting.\n"

extern "C" [[noreturn]] void __real_exit(int code);

namespace {

struct DesignedEnd {
    int Code;
};

bool gLoading;
bool gAbortTold;
std::string gRoot, gFile;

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

void Seen(u32, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    gAbortTold |= std::strcmp(text, ABORT_MESSAGE) == 0;
}

// What needs no load: the version, and each line's inquiry text and volume key.
void ReadRecords(const u8* data, size_t size) {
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

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int code) {
    if (gLoading) {
        gLoading = false;
        throw DesignedEnd{code};
    }
    __real_exit(code);
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    MakeRoot();
    {
        std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    gAbortTold = false;
    LibmpInit(LIBMP_INTERFACE_VERSION, 0, Seen, 0);
    ReadRecords(data, size);
    gLoading = true;
    try {
        LibmpLoadConfig(gFile.c_str(), 4);
        gLoading = false;
        LibmpTeardown();
    } catch (const DesignedEnd& end) {
        // The library ends itself only after its message and its teardown.
        if (end.Code != 1 || !gAbortTold)
            abort();
    }
    return 0;
}
