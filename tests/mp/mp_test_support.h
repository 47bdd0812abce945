// What the Mp tests share: a base booted in-process on the virtual clock, and the registry key
// of the driver's Parameters.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp_core.h"
#include "torv_devices.h"
#include "torv_host.h"

#define MP_TEST_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\VyreMP\\Parameters"

// Boots the base with a private registry store; stops it after the test.
class MpBaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        TorvLogClear();
    }
    void TearDown() override {
        TorvBaseFiniExtensions();
        TorvBaseStop();
    }
};

inline std::vector<TorvTraceLine> MpTraceLinesWith(const std::string& text) {
    std::vector<TorvTraceLine> found;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
        if (line.Text.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

inline std::vector<TorvEventEntry> MpEventsWithId(u32 messageId) {
    std::vector<TorvEventEntry> found;
    for (const TorvEventEntry& entry : TorvLogEventSnapshot()) {
        if (entry.MessageId == messageId) {
            found.push_back(entry);
        }
    }
    return found;
}
