// The library's operations on single devices and classes: the machine of the operation tests with
// what those tests read of it (list files, the volume of a class, the host's disabled paths).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"
#include "torv_test_device_list.h"
#include "torv_test_libops.h"
#include "nt/nt_irp.h"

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

// A read of a disk held: the reads in a scope hang until Release, which the test calls before
// the machine stops. The read is the one the host's disk service sends for a user program, sent
// from the test's thread.
class HeldRead {
public:
    HeldRead() : irp_(IoAllocateIrp(1, 0)) { IoSetNextIrpStackLocation(irp_); }
    ~HeldRead() { IoFreeIrp(irp_); }
    HeldRead(const HeldRead&) = delete;
    HeldRead& operator=(const HeldRead&) = delete;

    // The scope of one native path device.
    static SimScope PathOf(TorvDev* native) {
        const std::vector<TorvDev*>& natives = TorvMachineNatives();
        size_t at = static_cast<size_t>(std::find(natives.begin(), natives.end(), native) - natives.begin());
        const SimPathInfo& path = TorvMachinePaths().at(at);
        return SimScope{SIM_SCOPE_PATH, path.Initiator, path.Array, path.Port, path.Lun};
    }
    // Reads the disk (the device the host serves as it) once the scope's reads hang, and waits
    // until the read is held on a native path device.
    void Hold(const SimScope& scope, TorvDev* disk) {
        SimFaultRule hang;
        hang.Scope = scope;
        hang.Opcode = 0x28;
        hang.Kind = SIM_FAULT_HANG;
        ASSERT_NE(SimAddFault(TorvMachineNetwork(), hang), 0u);
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp_);
        stack->MajorFunction = IRP_MJ_READ;
        stack->Parameters.Read.Length = sizeof data_;
        irp_->UserBuffer = data_;
        ASSERT_EQ(TorvHostSubmit(disk, irp_, TIRP_KIND_HOST, Done, &done_), STATUS_PENDING);
        held_ = true;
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
        if (!held_)
            return;
        held_ = false;
        SimClearFaults(TorvMachineNetwork());
        for (int step = 0; step < 10 && !done_.load(); ++step)
            TorvClockAdvance((TORV_DEFAULT_CMD_TIMEOUT_SECONDS + 1) * 1000000000ull);
        EXPECT_TRUE(WithinAMinute([this] { return done_.load(); })) << "the held read did not end";
    }

private:
    static void Done(IRP*, NTSTATUS, void* done) { static_cast<std::atomic<bool>*>(done)->store(true); }

    IRP* irp_;
    u8 data_[512] = {};
    bool held_ = false;
    std::atomic<bool> done_{false};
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
    // ListUnmanagedDevices: each entry's id text and name.
    static std::vector<std::pair<std::string, std::string>> Unmanaged() {
        LibmpDeviceEntry* entries = nullptr;
        u32 count = 0;
        EXPECT_EQ(ListUnmanagedDevices(&entries, &count), LIBMP_OK);
        std::vector<std::pair<std::string, std::string>> listed;
        for (u32 i = 0; i < count; ++i)
            listed.emplace_back(entries[i].IdText, entries[i].Name);
        FreeDeviceEntries(entries, count);
        return listed;
    }
    // The host starts the paths no driver claimed after a restart returns: true once done() is
    // (a minute at most: the sanitizers on a loaded machine are slow).
    static bool Eventually(const std::function<bool()>& done) { return WithinAMinute(done); }
};
