// The base on the virtual clock with Varx as its only driver, over a simulated network given as
// a description text; the paths attached in the network's order, and a kernel client's device
// opened and closed through the KTUL commands.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "tul.h"
#include "varx.h"
#include "varx_ktul.h"
#include "vyre_varx.h"

class VarxFixture : public ::testing::Test {
protected:
    // Only the pointer is kept, so the text must live until SetUp has parsed it; a string literal
    // does.
    explicit VarxFixture(const char* network) : network_(network) {}
    void SetUp() override {
        // The list is static and outlives a test, so the devices of the test before must be
        // dropped first.
        natives_.clear();
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        // Set as soon as the base runs, so TearDown cleans up even when a later step of SetUp
        // fails, and does nothing when the base never started.
        started_ = true;
        static const TorvDriverImage kVyreVarx = {"VyreVarx", VarxDriverEntry};
        TorvBaseLoadDrivers(&kVyreVarx, 1);
        ASSERT_EQ(TorvBaseInitExtensions(), 0u);
        SimNetworkDesc desc;
        std::string error;
        ASSERT_EQ(SimParseNetwork(network_, &desc, &error), 0) << error;
        net_ = SimCreateNetwork(desc, &error);
        ASSERT_NE(net_, nullptr) << error;
        // The network takes its time from the platform clock, so its delays and the drivers' waits
        // run on the same virtual time. This is done before a path is attached.
        SimSetClock(net_, [](void*) { return UlkPlatformGetTime(); }, nullptr);
        for (const SimPathInfo& path : SimListPaths(net_))
            natives_.push_back(TorvBaseAttachNative(path.Bus, path.TargetId, path.LunId, path.Ops, path.Context,
                                                    path.Name.c_str()));
        // Work started by attaching the paths must finish before a test looks at claims or upper
        // devices.
        TorvBaseWaitIdle();
    }
    void TearDown() override {
        if (!started_)
            return;
        // The order matters: the natives use the network's operations and contexts, so they go
        // first, and the work this starts is waited for. Only then are the extensions ended, the
        // network destroyed and the base stopped, after which no allocation may be left.
        for (TorvDev* native : natives_)
            TorvBaseRemoveNative(native);
        TorvBaseWaitIdle();
        TorvBaseFiniExtensions();
        SimDestroyNetwork(net_);
        TorvBaseStop();
        EXPECT_EQ(TorvMemTotalCount(), 0u);
    }
    static TorvDev* Native(size_t path) { return natives_[path]; }
    static DevState* Path(size_t path) {
        // ClaimerObject is a DevState only while Varx is the claimer, so this is checked before
        // the cast; an unclaimed path gives null.
        return TorvBaseDeviceClaimer(Native(path)) == &VarxExtension ? static_cast<DevState*>(Native(path)->ClaimerObject)
                                                                      : nullptr;
    }
    static TorvDev* Device(size_t path) { return TorvBaseDeviceUpper(Native(path)); }
    // A kernel client's device opened through the KTUL commands.
    static u32 Open(TulDevice* device, size_t path) {
        std::memset(device, 0, sizeof *device);
        const char* name = TorvDevToTorvUserDev(Native(path))->Name;
        // At most one byte less than the field is copied, so the zeroed record keeps its
        // terminator even for a long name.
        std::memcpy(device->Name, name, std::min(std::strlen(name), sizeof device->Name - 1));
        // The 99 is a marker: a command that returned 0 without writing a result would give 99 to
        // the caller.
        KtulIocDevice buffer{device, nullptr, 99, 0};
        EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_OPEN_DEVICE, &buffer, sizeof buffer), 0u);
        return static_cast<u32>(buffer.Result);
    }
    static i32 Close(TulDevice* device) {
        KtulIocDevice buffer{device, nullptr, 99, 0};
        EXPECT_EQ(VyreIocmd(VARX_NAME, KTUL_IOC_CLOSE_DEVICE, &buffer, sizeof buffer), 0u);
        // The inquiry data is the client's to free after the close. The pointer is cleared so that
        // a second Close of the same record does not free it twice.
        if (device->Inquiry != nullptr)
            TorvPlatformFree(device->Inquiry);
        device->Inquiry = nullptr;
        device->InquiryState = 0;
        return buffer.Result;
    }

    static inline SimNetwork* net_ = nullptr;
    static inline std::vector<TorvDev*> natives_;

private:
    const char* network_;
    bool started_ = false;
};
