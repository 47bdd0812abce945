// A machine for the library's operations: Mp over a high-end array and Mpaa over one array of each
// of its modules, every LUN over two host buses, on a root that survives a restart of the machine
// (its registry and its files stay), with the control channel served in the test process and the
// library initialised as a management front end does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libmp.h"
#include "libmp_cmds.h"
#include "vyre_lam.h"
#include "win32/win_registry.h"
#include "libmp_snapshot.h"
#include "libmp_restore.h"
#include "mp_iocmd.h"
#include "torv_test_lam_machine_root.h"
#include "torv_test_libops_network.h"
#include "torv_test_libops_records.h"
#include "sim_internal.h"
#include "torv_channel.h"
#include "torv_machine.h"


// What the library printed, for the tests to read.
inline std::string& LibopsPrinted() {
    static std::string text;
    return text;
}
inline void LibopsPrint(u32, const char* format, ...) {
    char text[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    LibopsPrinted() += text;
}

class LibopsMachineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(MakeLamMachineRoot("libops", &root_));
        std::string error;
        ASSERT_EQ(SimParseNetwork(kLibopsCorvanite, &network_, &error), 0) << error;
        ASSERT_NO_FATAL_FAILURE(PrepareMachine(&network_));
        u64 target = 3;
        for (SimArrayDesc& array : network_.Arrays)
            if (array.Family != "corvanite")
                for (SimPortDesc& port : array.Ports)
                    port.TargetId = target++;
        ASSERT_NO_FATAL_FAILURE(Boot());
    }
    // Before the boot, on the new root: the arrays beside the high-end one (one of each module of
    // Mpaa's), and what the root needs for them.
    virtual void PrepareMachine(SimNetworkDesc* network) { SimLamJoinNetwork(network); }
    void TearDown() override {
        Halt();
        std::error_code ignored;
        std::filesystem::permissions(Etc(""), std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }

    void Boot() {
        TorvMachineOptions options{};
        options.Network = &network_;
        options.Root = root_.c_str();
        options.VirtualClock = 1;
        options.Drivers = &drivers_;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
        booted_ = true;
        ASSERT_EQ(channel_.Start(root_), "");
        LibopsPrinted().clear();
        ASSERT_EQ(LibmpInit(LIBMP_INTERFACE_VERSION, 0, LibopsPrint, 0), LIBMP_OK);
    }
    void Halt() {
        channel_.Stop();
        if (booted_)
            TorvMachineShutdown();
        booted_ = false;
    }
    // The host stopped and started again on the same root, the library started afresh.
    void Restart() {
        Halt();
        Boot();
    }

    std::string Etc(const std::string& name) const { return root_ + "/Windows/system32/drivers/etc/" + name; }
    std::string ReadEtc(const std::string& name) const {
        std::ifstream in(Etc(name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The volumes an extension reports, by instance.
    std::vector<MpVolInfo> Volumes(const char* extension) {
        std::vector<MpVolInfo> volumes;
        auto query = std::make_unique<MpVolInfoFromInstance>();
        for (u64 instance = 0;; ++instance) {
            std::memset(query.get(), 0, sizeof *query);
            query->instance = instance;
            u32 status = channel_.Iocmd(extension, MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, query.get(), sizeof *query);
            if (status == MP_IOCMD_INSTANCE_TOO_BIG || status == ~0u)
                break;
            if (status == 0)
                volumes.push_back(query->info);
        }
        return volumes;
    }
    // The snapshot's records of one list, taken afresh.
    static std::vector<std::string> Records(u32 list) {
        StrList lists[LIBMP_RECORD_LISTS] = {};
        EXPECT_EQ(LibmpCopyRecordLists(lists, LIBMP_RECORD_LISTS, 1), 1);
        std::vector<std::string> records;
        for (u32 i = 0; i < lists[list].Count; ++i)
            records.push_back(lists[list].Items[i]);
        LibmpFreeLists(lists, LIBMP_RECORD_LISTS);
        return records;
    }
    // The first path record of a class name (field 34).
    static std::string PathRecordOf(const std::string& className) {
        for (const std::string& record : Records(LIBMP_LIST_PATHS))
            if (record.find(":" + className + ":") != std::string::npos)
                return record;
        ADD_FAILURE() << "no path of " << className;
        return "";
    }
    static std::string Field(const std::string& record, u32 n) {
        char text[1024];
        LibmpRecordField(record.c_str(), n, text, sizeof text);
        return text;
    }

    // The extension's first volume gets the policy and priority 700, its second path the standby flag.
    void ChangeFirstVolume(const char* extension, u32 policy) {
        MpVolInfo volume = Volumes(extension).at(0);
        MpSetVolMode mode{};
        mode.volId = volume.deviceId;
        mode.mode = volume.mode;
        mode.mode.policy = policy;
        mode.mode.priority = 700;
        ASSERT_EQ(channel_.Iocmd(extension, MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode), 0u) << extension;
        MpPathMode standby{};
        standby.userDev = volume.paths[1].userDev;
        standby.standby = 1;
        ASSERT_EQ(channel_.Iocmd(extension, MP_IOCMD_SET_PATH_MODE, &standby, sizeof standby), 0u) << extension;
    }
    // The limit of the first array port of the class's array, applied as a saved record.
    void ChangePortLimit(const char* className, u32 limit) {
        std::string port;
        for (const std::string& record : Records(LIBMP_LIST_PORTS))
            if (port.empty() && Field(record, 8) == className)
                port = record;
        ASSERT_FALSE(port.empty()) << className;
        char changed[1024];
        LibmpReplaceFieldNumber(port.c_str(), 3, limit, changed, sizeof changed);
        ASSERT_EQ(LibmpApplyRecord(changed, 0), 1) << changed;
    }
    // "torvcli.custom" written, the host restarted, its settings checked gone, the file loaded and
    // written again: the lines saved and the lines written after the load.
    void SaveRestartLoad(std::vector<std::string>* saved, std::vector<std::string>* loaded) {
        ASSERT_EQ(LibmpTakeSnapshot(1), 1);
        ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
        *saved = Lines(ReadEtc("torvcli.custom"));
        Restart();
        ASSERT_EQ(LibmpPrepareSnapshot(0), 1);
        std::vector<std::string> restarted;
        for (u32 list = 0; list < LIBMP_RECORD_LISTS; ++list)
            for (const std::string& record : Records(list))
                restarted.push_back(record);
        ASSERT_NE(WithoutCounters(restarted), WithoutCounters(*saved)) << "the restart kept the settings";
        EXPECT_EQ(LibmpLoadConfig(nullptr, 4), LIBMP_OK) << LibopsPrinted();
        ASSERT_EQ(LibmpTakeSnapshot(1), 1);
        ASSERT_EQ(LibmpWriteConfig(nullptr), LIBMP_OK);
        *loaded = Lines(ReadEtc("torvcli.custom"));
    }

    // The state Mpaa reports for an array module (command 61), or ~0u when it has none.
    u32 ModuleState(const char* module) {
        for (u32 index = 0;; ++index) {
            MpLamInfo info{};
            info.Index = index;
            if (channel_.Iocmd("Mpaa", LIBMP_CMD_GET_LAM_INFO, &info, sizeof info) != 0)
                return ~0u;
            if (std::strcmp(info.Name, module) == 0)
                return info.State;
        }
    }
    // The native disks behind a device id, as the base lists them.
    std::vector<std::string> NativesOf(const UlkDeviceId& id) {
        auto list = std::make_unique<VyreNativeDeviceList>();
        list->Id = id;
        EXPECT_EQ(channel_.Iocmd(VYRE_BASE_EXTENSION_NAME, VYRE_IOC_NATIVE_DEVICES, list.get(), sizeof *list), 0u);
        std::vector<std::string> names;
        for (u32 i = 0; i < list->Count; ++i)
            names.push_back(list->Devices[i].Name);
        return names;
    }
    // The mirror of the excluded list in the registry, its strings joined by '|'.
    static std::string ExcludedMirror() {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, LAM_KEY_PATH, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
            return "";
        char16_t value[4096] = {};
        DWORD size = sizeof value - 4, type = 0;
        LSTATUS got = RegQueryValueExW(key, LAM_EXCLUDED_VALUE, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        std::string text;
        for (DWORD i = 0; got == ERROR_SUCCESS && i < size / 2; ++i)
            text += value[i] == 0 ? '|' : static_cast<char>(value[i]);
        return text;
    }

    std::string root_;
    SimNetworkDesc network_;
    std::vector<std::string> drivers_{"VyreMP", "VyreMPAA"};
    bool booted_ = false;
    TorvChannel channel_;
};
