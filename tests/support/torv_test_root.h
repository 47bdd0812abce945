// A fresh directory for one test's machine, below TORV_TEST_TMP (the build's test-tmp folder when
// CTest runs the test) or /tmp.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// The new directory "<prefix>-XXXXXX"; empty when it could not be made.
inline std::string TorvTestMakeRoot(const char* prefix) {
    const char* base = std::getenv("TORV_TEST_TMP");
    std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    std::string pattern = dir + "/" + prefix + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}
