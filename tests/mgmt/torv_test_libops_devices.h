// The library's operations on single devices and classes: the machine of the operation tests with
// what those tests read of it (list files, the volume of a class, the host's disabled paths).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "torv_test_device_list.h"
#include "torv_test_libops.h"

class LibopsDeviceTest : public LibopsMachineTest {
protected:
    // The lines of a list file after its header.
    static std::vector<std::string> FileLines(const std::string& text) {
        std::vector<std::string> lines;
        std::stringstream in(text);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }
    // The front end starting again: the library's lists are read afresh.
    void Reinit() {
        LibmpTeardown();
        ASSERT_EQ(LibmpInit(LIBMP_INTERFACE_VERSION, 0, LibopsPrint, 0), LIBMP_OK);
    }
    void WriteLams(const std::string& lines) {
        std::ofstream(Etc("mpaa.lams")) << "global:version:4.5.0\n" << lines;
    }
    // The volume Mpaa exports for the first path of a class, and that path's record.
    MpVolInfo VolumeOf(const std::string& className, std::string* record) {
        EXPECT_EQ(LibmpPrepareSnapshot(0), 1);
        *record = PathRecordOf(className);
        for (const MpVolInfo& volume : Volumes("Mpaa")) {
            char id[81];
            LibmpVolumeIdText(&volume.deviceId, id);
            if (Field(*record, 5) == id)
                return volume;
        }
        ADD_FAILURE() << "no volume of " << className;
        return MpVolInfo{};
    }
    static bool Listed(const std::vector<MpVolInfo>& volumes, const UlkDeviceId& id) {
        for (const MpVolInfo& volume : volumes)
            if (std::memcmp(&volume.deviceId, &id, sizeof id) == 0)
                return true;
        return false;
    }
    static u32 DisabledNatives() {
        u32 count = 0;
        for (const TorvDeviceEntry& entry : TestListHostDevices())
            count += entry.Kind == TORV_DEVICE_NATIVE && entry.State == TORV_DEVICE_DISABLED;
        return count;
    }
    // The host starts the paths no driver claimed after a restart returns: true once done() is.
    static bool Eventually(const std::function<bool()>& done) {
        for (int tries = 0; tries < 500; tries++) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};
