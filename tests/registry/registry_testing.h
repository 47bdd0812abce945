// A fresh directory per test for registry stores, below TORV_TEST_TMP (or /tmp), removed with
// everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

class TorvFreshDir {
public:
    TorvFreshDir()
    {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string root = base != nullptr && *base != 0 ? base : "/tmp";
        std::error_code ignored;
        std::filesystem::create_directories(root, ignored);
        std::string pattern = root + "/registry-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TorvFreshDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TorvFreshDir(const TorvFreshDir&) = delete;
    TorvFreshDir& operator=(const TorvFreshDir&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }
    std::string File(const char* name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
