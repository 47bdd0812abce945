// A base booted on the virtual clock for the length of one test.
#pragma once

#include <gtest/gtest.h>

#include "torv_host.h"

class BootedBase : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
    }
    void TearDown() override { TorvBaseStop(); }
};

constexpr u64 kSecondNs = 1000000000ull;
constexpr u64 kSecondUs = 1000000ull;
