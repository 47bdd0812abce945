// A machine root for the array-module library without a host: TORV_ROOT on a fresh directory with
// "%systemroot%\system32\drivers\etc" made, a registry store of its own with the Lam key, and
// helpers that write and read the list files as plain files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win32/win_registry.h"
#include "vyre_lam.h"

class LamRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/lam-root-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        etc_ = root_ + "/Windows/system32/drivers/etc";
        std::filesystem::create_directories(etc_);
        ::setenv("TORV_ROOT", root_.c_str(), 1);
        ::setenv("TORV_REGISTRY", (root_ + "/registry.db").c_str(), 1);
        HKEY key;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    void TearDown() override {
        ::unsetenv("TORV_REGISTRY");
        ::unsetenv("TORV_ROOT");
        std::error_code ignored;
        std::filesystem::permissions(etc_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    std::string Etc(const std::string& name) const { return etc_ + "/" + name; }

    // Writes a list file as a plain file: the header, then the lines.
    void WriteFile(const std::string& name, const std::vector<std::string>& lines) {
        std::ofstream out(Etc(name));
        out << "global:version:4.5.0\n";
        for (const std::string& line : lines)
            out << line << "\n";
    }
    std::string ReadFile(const std::string& name) const {
        std::ifstream in(Etc(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    static StrList ListOf(const std::vector<std::string>& lines) {
        StrList list{};
        for (const std::string& line : lines)
            EXPECT_EQ(StrListAppend(&list, line.c_str()), 0);
        return list;
    }
    static std::vector<std::string> Lines(const StrList& list) {
        std::vector<std::string> lines;
        for (u32 i = 0; i < list.Count; ++i)
            lines.push_back(list.Items[i]);
        return lines;
    }

    std::string root_;
    std::string etc_;
};
