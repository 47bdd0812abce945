// The Mpm machine with its control channel serving: every command goes through the management
// library's core transport as a user program's does.
#pragma once

#include <filesystem>
#include <string>

#include "mpm_iocmd.h"
#include "mpm_machine.h"
#include "torv_channel.h"

class MpmChannelTest : public MpmMachineTest {
protected:
    void SetUp() override {
        const char* base = std::getenv("TORV_TEST_TMP");
        std::string dir = base != nullptr && *base != 0 ? base : "/tmp";
        std::filesystem::create_directories(dir);
        std::string pattern = dir + "/mpm-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        MpmMachineTest::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(Channel().Start(root_), "");
        }
    }
    void TearDown() override {
        Channel().Stop();
        MpmMachineTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    static TorvChannel& Channel() {
        static TorvChannel channel;
        return channel;
    }
    static u32 Mpm(u32 cmd, void* data, u32 length) { return Channel().Iocmd("Mpm", cmd, data, length); }
    template <typename T>
    static u32 Mpm(u32 cmd, T* record) {
        return Mpm(cmd, record, sizeof *record);
    }
    // The user device number of a path's native device.
    static u32 UserDevOf(size_t path) { return TorvDevToTorvUserDev(TorvMachineNatives()[path])->UserDev; }
};
