// A fresh machine root for a test of the user-mode calls, named by TORV_ROOT for its lifetime.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "win32/win32_files.h"

// Each test gets its own directory, so tests share no files and can change the tree freely.
class Win32RootTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = std::getenv("TORV_TEST_TMP");
        // An unset and an empty variable both fall back to /tmp.
        std::string base = tmp != nullptr && *tmp != 0 ? tmp : "/tmp";
        ::mkdir(base.c_str(), 0755);
        std::string templ = base + "/torv-win32-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in
        // a NUL.
        std::vector<char> path(templ.begin(), templ.end());
        path.push_back(0);
        ASSERT_NE(::mkdtemp(path.data()), nullptr) << std::strerror(errno);
        root_ = path.data();
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        // Must come after root_ is set, because MakeDirs builds each path from it.
        MakeDirs("Windows/system32/drivers/etc");
    }
    void TearDown() override {
        ::unsetenv("TORV_ROOT");
        std::string command = "rm -rf '" + root_ + "'";
        if (std::system(command.c_str()) != 0)
            ADD_FAILURE() << "could not remove " << root_;
    }
    void MakeDirs(const std::string& relative) {
        std::string path = root_;
        std::stringstream parts(relative);
        std::string part;
        // Makes one level at a time, parents first. The result of mkdir is not looked at, so
        // levels that exist already are simply passed through.
        while (std::getline(parts, part, '/')) {
            path += "/" + part;
            ::mkdir(path.c_str(), 0755);
        }
    }
    // Reads through the host's own file system and not the calls under test. A missing file gives
    // "" just as an empty one does; HostExists tells them apart.
    std::string HostText(const std::string& relative) const {
        std::ifstream in(root_ + "/" + relative, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool HostExists(const std::string& relative) const {
        struct stat info;
        return ::stat((root_ + "/" + relative).c_str(), &info) == 0;
    }

    std::string root_;
};

// The Windows path of a file in the etc folder of the machine.
inline std::string EtcPath(const std::string& name) { return "C:\\Windows\\system32\\drivers\\etc\\" + name; }

// Attributes of 0 stand for FILE_ATTRIBUTE_NORMAL. The caller closes the handle it gets.
inline HANDLE OpenFile(const std::string& path, DWORD access, DWORD disposition, DWORD attributes = 0) {
    return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline bool WriteAll(HANDLE file, const std::string& text) {
    DWORD written = 0;
    // A write that succeeds but stores fewer bytes than given counts as a failure.
    return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
}

inline std::string ReadAll(HANDLE file) {
    std::string text;
    char piece[4096];
    DWORD got = 0;
    // Starts at the current file position and stops at a read of 0 bytes. A failed read ends the
    // loop too, so the caller gets what came before it.
    while (ReadFile(file, piece, sizeof piece, &got, nullptr) && got > 0)
        text.append(piece, got);
    return text;
}
