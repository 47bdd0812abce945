// A started library and one device on the test array; what the library left is checked to be
// given back at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "tul_fake_os.h"

class TulTest : public ::testing::Test {
protected:
    void SetUp() override {
        TulFakeReset();
        blocks_ = TulFakeBlocksInUse();
        ASSERT_EQ(TUL_init(0, 0, TUL_VERSION, "tests"), TUL_OK);
        std::memset(&device_, 0, sizeof device_);
        std::strcpy(device_.Name, "PhysicalDrive7");
    }
    void TearDown() override {
        TulFakeDiscard(&device_);
        TUL_exit(0);
        TulFreeContext();
        EXPECT_EQ(TulFakeBlocksInUse(), blocks_);
    }
    int Open() { return TUL_open_device(&device_, nullptr); }

    TulDevice device_;
    long blocks_ = 0;
};
