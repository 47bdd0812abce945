// The control channel of a machine booted in the test process, and the management library's core
// transport to it: a test's commands reach the drivers as a user program's do, with user origin,
// their buffers copied over the wire and the caller's memory served from this process. Start it
// once the machine is booted on its root; stop it before the machine shuts down.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "libmp.h"
#include "libvyre_core.h"
#include "torv_control.h"

class TorvChannel {
public:
    // "" serving, with the core open; the failure otherwise.
    std::string Start(const std::string& root) {
        ::setenv("TORV_ROOT", root.c_str(), 1);
        TorvControlOptions options{};
        options.Root = root.c_str();
        std::string error;
        if (TorvControlStart(&options, &error) != 0)
            return error;
        serving_ = true;
        if (VyreCoreOpen(&core_, nullptr) != 0)
            return "the core did not open";
        return "";
    }

    void Stop() {
        if (!serving_)
            return;
        VyreCoreClose(&core_, nullptr);
        LibmpTeardown();  // the process-wide handle of the configuration-change wait
        TorvControlStop();
        ::unsetenv("TORV_ROOT");
        serving_ = false;
    }

    // One command through the core: the driver's status. A command the transport could not carry
    // fails the test and answers ~0u.
    u32 Iocmd(const char* extension, u32 command, void* data, u32 length) {
        u32 status = ~0u;
        int result = VyreCoreIocmd(&core_, extension, command, data, length, &status);
        if (result != 0 && result != -3) {
            ADD_FAILURE() << "the core did not carry " << extension << " command " << command << ": " << result
                          << " (0x" << std::hex << status << ")";
            return ~0u;
        }
        return status;
    }

    VyreCoreHandle* Core() { return &core_; }

private:
    VyreCoreHandle core_{};
    bool serving_ = false;
};
