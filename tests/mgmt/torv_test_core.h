// The host in the test process with the management library's core open on its control channel.
#pragma once

#include "libmp.h"
#include "libvyre_core.h"
#include "torv_test_host.h"

class CoreHostTest : public TestHostTest {
protected:
    void SetUp() override {
        TestHostTest::SetUp();
        ASSERT_EQ(VyreCoreOpen(&core_, nullptr), 0);
    }
    void TearDown() override {
        VyreCoreClose(&core_, nullptr);
        LibmpTeardown();
        TestHostTest::TearDown();
    }
    VyreCoreHandle core_{};
};
