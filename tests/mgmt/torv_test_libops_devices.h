// The library's operations on single devices and classes: the machine of the operation tests with
// what those tests read of it (list files, the volume of a class, the host's disabled paths).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "torv_devices.h"
#include "torv_host.h"
#include "torv_test_device_list.h"
#include "torv_test_libops.h"
#include "win32/win32_io.h"

// True once done() is, looking for a minute at most.
inline bool WithinAMinute(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A front end's read of a disk, held: the reads in a scope hang until Release, which the test
// calls before the machine stops.
class HeldRead {
public:
    // The scope of one native path device.
    static SimScope PathOf(TorvDev* native) {
        const std::vector<TorvDev*>& natives = TorvMachineNatives();
        size_t at = static_cast<size_t>(std::find(natives.begin(), natives.end(), native) - natives.begin());
        const SimPathInfo& path = TorvMachinePaths().at(at);
        return SimScope{SIM_SCOPE_PATH, path.Initiator, path.Array, path.Port, path.Lun};
    }
    // Reads the disk of that number once the scope's reads hang, and waits until the read is held
    // on a native path device.
    void Hold(const SimScope& scope, u32 disk) {
        SimFaultRule hang;
        hang.Scope = scope;
        hang.Opcode = 0x28;
        hang.Kind = SIM_FAULT_HANG;
        ASSERT_NE(SimAddFault(TorvMachineNetwork(), hang), 0u);
        std::string name = "\\\\.\\PhysicalDrive" + std::to_string(disk);
        handle_ = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              0, nullptr);
        ASSERT_NE(handle_, INVALID_HANDLE_VALUE);
        reader_ = std::thread([this] {
            u8 data[512];
            DWORD read = 0;
            ReadFile(handle_, data, sizeof data, &read, nullptr);
        });
        ASSERT_TRUE(WithinAMinute([] { return Busy() != nullptr; })) << "the read is not held";
    }
    // The native path device the read is held on, NULL when none.
    static TorvDev* Busy() {
        for (TorvDev* native : TorvMachineNatives())
            if (native != nullptr && TorvBaseDeviceOpenRequests(native) > 0)
                return native;
        return nullptr;
    }
    // The hang ends and the held read times out.
    void Release() {
        if (!reader_.joinable())
            return;
        SimClearFaults(TorvMachineNetwork());
        TorvClockAdvance((TORV_DEFAULT_CMD_TIMEOUT_SECONDS + 1) * 1000000000ull);
        reader_.join();
        CloseHandle(handle_);
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    std::thread reader_;
};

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
    // The host starts the paths no driver claimed after a restart returns: true once done() is
    // (a minute at most: the sanitizers on a loaded machine are slow).
    static bool Eventually(const std::function<bool()>& done) { return WithinAMinute(done); }
};
