// What the consistency-group tests share: a machine with Mp and Cg over two high-end arrays (one
// of format-6 microcode "5669", one legacy "5266"), booted in-process on the virtual clock, its
// control channel, the stand-in for Varx, and the group commands as a management tool sends them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../mp_io/mp_io_support.h"
#include "../support/torv_test_root.h"
#include "cg.h"
#include "cg2_iocmd.h"
#include "cg_daemon_hold.h"
#include "cg_fake_varx.h"
#include "torv_channel.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"

inline constexpr const char* kFormat6Serial = "000190300184";
inline constexpr const char* kLegacySerial = "000187400321";

// A high-end array on its own array port, seen by host bus 0, with volumes of the device
// numbers given.
inline SimArrayDesc CgArray(const char* name, const char* serial, const char* revision, u32 model,
                            const std::vector<u32>& devnums, u64 targetId) {
    SimArrayDesc array;
    array.Name = name;
    array.Family = "corvanite";
    array.Serial = serial;
    array.Revision = revision;
    array.ArrayDigits = "4D";
    array.Model = model;
    SimPortDesc port;
    port.Name = "FA-1A";
    port.TargetId = targetId;
    port.Director = 1;
    array.Ports.push_back(port);
    for (size_t i = 0; i < devnums.size(); i++) {
        SimLunDesc lun;
        lun.LunId = i;
        lun.Kind = "volume";
        lun.Blocks = 2048 * (i + 1);  // every capacity differs
        lun.DevNum = devnums[i];
        array.Luns.push_back(lun);
    }
    return array;
}

class CgMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = TorvTestMakeRoot("cg");
        ASSERT_FALSE(root_.empty());
        SimNetworkDesc network;
        network.Arrays.push_back(CgArray("corv6", kFormat6Serial, "5669", 16, format6_, 0x5000097300B40018ull));
        network.Arrays.push_back(CgArray("corvL", kLegacySerial, "5266", 16, legacy_, 0x5000097300C40018ull));
        SimBusDesc bus;
        bus.Bus = 0;
        bus.Name = "hba0";
        bus.Sees = {{"corv6", "FA-1A"}, {"corvL", "FA-1A"}};
        network.Buses.push_back(bus);
        TorvMachineOptions options{};
        options.Network = &network;
        options.Root = root_.c_str();
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        FakeVarx::Get().Reset();
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        booted_ = true;
        if (fakeVarx_)
            FakeVarx::Register();
        if (channel_) {
            ASSERT_EQ(Channel().Start(root_), "");
        }
    }

    void TearDown() override {
        if (channel_)
            Channel().Stop();
        if (booted_) {
            TorvMachineShutdown();
            EXPECT_EQ(TorvMemTotalCount(), 0u) << "the stopped machine left memory allocated";
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    static TorvChannel& Channel() {
        static TorvChannel channel;
        return channel;
    }

    // A command as the management tool sends it; through the channel unless the fixture has none.
    u32 Cg(u32 command, void* data, u32 length) {
        return channel_ ? Channel().Iocmd("Cg", command, data, length)
                        : VyreIocmdFromOrigin("Cg", command, data, length, VYRE_ORIGIN_USER);
    }
    // A text into a field of n bytes, without a NUL when it fills the field.
    static void Field(char* field, size_t n, const char* text) { std::memcpy(field, text, ULK_MIN(std::strlen(text), n)); }
    u32 Request(u32 command, const char* name, const char* volId = "", u32 flags = 0) {
        CgIocRequest request{};
        Field(request.Name, sizeof request.Name, name);
        Field(request.VolId, sizeof request.VolId, volId);
        request.Flags = flags;
        return Cg(command, &request, sizeof request);
    }
    u32 SetTimeout(const char* name, i32 timeout, i32 policy) {
        CgIocTimeout record{};
        Field(record.Name, sizeof record.Name, name);
        record.Timeout = timeout;
        record.Policy = policy;
        return Cg(CG_IOC_SET_TIMEOUT, &record, sizeof record);
    }

    // The volumes of the running machine in list order.
    static std::vector<CgVolume*> Volumes() {
        std::vector<CgVolume*> volumes;
        for (CgVolume* vol = CgExt.Volumes; vol != nullptr; vol = vol->next)
            volumes.push_back(vol);
        return volumes;
    }
    // The id text of the volume with that serial and device number ("" when there is none).
    static std::string VolIdOf(const char* serial, u32 devnum) {
        for (CgVolume* vol : Volumes())
            if (std::strncmp(vol->volId, serial, CG_SERIAL_LEN) == 0 && CgDeviceNumber(vol) == devnum)
                return vol->volId;
        return "";
    }
    // The ids of every volume of the array, in the order of its device numbers.
    std::vector<std::string> VolIdsOf(const char* serial) const {
        std::vector<std::string> ids;
        for (u32 devnum : DevNums(serial))
            ids.push_back(VolIdOf(serial, devnum));
        return ids;
    }
    static CgVolume* VolumeOf(const std::string& volId) {
        for (CgVolume* vol : Volumes())
            if (volId == vol->volId)
                return vol;
        return nullptr;
    }
    // The device Cg made over the volume's multipath volume device: where host I/O goes.
    static TorvDev* StorageDevice(const std::string& volId) {
        CgVolume* vol = VolumeOf(volId);
        return vol != nullptr && vol->storageDev != nullptr ? vol->storageDev->cgDev : nullptr;
    }
    static u32 UserDevOf(const std::string& volId) {
        return TorvDevToTorvUserDev(StorageDevice(volId))->UserDev;
    }

    static SimNetwork* Net() { return TorvMachineNetwork(); }
    static u32 ArrayOf(const std::string& serial) {
        return SimFindArray(Net(), serial == kFormat6Serial ? "corv6" : "corvL");
    }
    const std::vector<u32>& DevNums(const std::string& serial) const {
        return serial == kFormat6Serial ? format6_ : legacy_;
    }
    // The LUN of the array's volume with that device number.
    u32 LunOf(const std::string& serial, u32 devnum) const {
        const std::vector<u32>& devnums = DevNums(serial);
        return static_cast<u32>(std::find(devnums.begin(), devnums.end(), devnum) - devnums.begin());
    }
    // Device numbers from first, count of them with none adjacent: each a run of its own.
    static std::vector<u32> DevNumsApart(u32 first, u32 count) {
        std::vector<u32> devnums;
        for (u32 i = 0; i < count; i++)
            devnums.push_back(first + 2 * i);
        return devnums;
    }
    // A rule that fails the command on the LUN with CHECK CONDITION until it is removed: its id,
    // 0 when the simulator refused it.
    static u64 FailCommand(const std::string& serial, u32 lun, int opcode) {
        SimFaultRule rule;
        u32 array = ArrayOf(serial);
        rule.Scope = {SIM_SCOPE_LUN, 0, array, 0, SimFindLun(Net(), array, lun)};
        rule.Opcode = opcode;
        rule.Kind = SIM_FAULT_CHECK_CONDITION;
        rule.SenseKey = 0x07;  // data protect: the remote copy cannot take the write
        rule.Asc = 0x27;
        return SimAddFault(Net(), rule);
    }
    // A group "g" of the volumes.
    void Group(const std::vector<std::string>& ids) {
        ASSERT_EQ(Request(CG_IOC_CREATE, "g"), 0u);
        for (const std::string& id : ids)
            ASSERT_EQ(Request(CG_IOC_ADD_VOLUME, "g", id.c_str()), 0u) << id;
    }
    static u32 Outstanding(const std::string& volId) {
        CgVolume* vol = VolumeOf(volId);
        TorvGetLock(&vol->lock);
        u32 n = vol->storageDev->outstandingWrites;
        TorvPutLock(&vol->lock);
        return n;
    }
    // The writes held on every group.
    static u32 Held() {
        u32 n = 0;
        TorvGetLock(&CgExt.RetryListLock);
        for (CgGroup* group = CgExt.Groups; group != nullptr; group = group->next)
            n += static_cast<u32>(group->heldWrites.Count);
        TorvPutLock(&CgExt.RetryListLock);
        return n;
    }
    // Waits (on the real clock) until that many writes are held: a synchronous sender blocked in
    // its write keeps the host from ever being idle.
    static void WaitHeld(u32 n) {
        for (int i = 0; i < 5000 && Held() < n; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(Held(), n);
    }
    // Three asynchronous writes of 0xA0 + i and a synchronous one of 0xA3 at the block, one to each
    // of the first four volumes, sent while the daemon is held so that all four are held before
    // their suspend runs: what the synchronous sender got once the daemon ran.
    static NTSTATUS SendHeldBurst(const std::vector<std::string>& ids, u32 lba, MpIoRequest (&writes)[3]) {
        MpIoRequest sync;
        std::atomic<NTSTATUS> syncStatus{STATUS_PENDING};
        std::thread sender;
        {
            CgDaemonHold hold;
            for (int i = 0; i < 3; i++) {
                writes[i].ReadWrite(false, lba, 1).Fill({static_cast<u8>(0xA0 + i)});
                writes[i].SubmitAsync(StorageDevice(ids[i]));
            }
            sync.ReadWrite(false, lba, 1).Fill({0xA3});
            TorvDev* device = StorageDevice(ids[3]);
            sender = std::thread([&] { syncStatus = sync.SubmitSync(device); });
            WaitHeld(4);
            for (const MpIoRequest& w : writes)
                EXPECT_EQ(w.Completions(), 0u) << "held, not completed";
            EXPECT_EQ(syncStatus.load(), STATUS_PENDING);
        }
        sender.join();
        TorvBaseWaitIdle();
        return syncStatus.load();
    }
    static bool EventRaised(u32 messageId) {
        for (const TorvEventEntry& e : TorvLogEventSnapshot())
            if (e.MessageId == messageId)
                return true;
        return false;
    }

    std::string root_;
    bool booted_ = false;
    bool channel_ = true;
    bool fakeVarx_ = false;
    std::vector<std::string> drivers_{"VyreMP", "VyreCG"};
    std::vector<u32> format6_{0x10, 0x11, 0x12, 0x20};
    std::vector<u32> legacy_{0x100, 0x101};
};
