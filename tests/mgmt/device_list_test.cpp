// The device list that SetupAPI enumerates, asked of the host over the control channel: native
// paths named as the base's native-device list names them, pseudo disks named with "\Torv", and
// a path disabled and enabled again, which takes it away from its driver and gives it back.
#include <algorithm>
#include <cstring>
#include <string>

#include "torv_test_device_list.h"
#include "torv_test_host.h"
#include "win32/win32_io.h"

namespace {

// Compares the host's device list with what the base driver knows, then changes the state of one
// path and compares again. List takes a snapshot, Find looks a device up in it by object name, and
// Change sends one disable, enable or remove request by instance id over a control handle of its
// own. A snapshot does not follow later changes, so the tests take a new one after each step, once
// TorvBaseWaitIdle has returned.
class DeviceListTest : public TestHostTest {
protected:
    static std::vector<TorvDeviceEntry> List() { return TestListHostDevices(); }
    // Returns ERROR_SUCCESS, or the error with which the request failed, so that a test can expect
    // a particular refusal.
    static DWORD Change(u32 action, const char* instance) {
        HANDLE control = TestOpenControl();
        TorvDeviceStateRequest change{};
        change.Action = action;
        std::snprintf(change.InstanceId, sizeof change.InstanceId, "%s", instance);
        DWORD returned = 0;
        BOOL done = DeviceIoControl(control, IOCTL_TORV_SET_DEVICE_STATE, &change, sizeof change, nullptr, 0,
                                    &returned, nullptr);
        // Read before CloseHandle, which may replace the thread's last error.
        DWORD error = done ? ERROR_SUCCESS : GetLastError();
        CloseHandle(control);
        return error;
    }
    // The result points into the caller's vector and is valid only while that vector lives
    // unchanged, so the snapshot must be held in a variable. NULL means no entry has the name.
    static const TorvDeviceEntry* Find(const std::vector<TorvDeviceEntry>& entries, const std::string& name) {
        for (const TorvDeviceEntry& entry : entries)
            if (name == entry.ObjectName)
                return &entry;
        return nullptr;
    }
    // The number serves as an index into the host's native devices, and at() throws when it is out
    // of range.
    std::string NativeName(u64 lun) {
        char name[VYRE_NATIVE_DEVICE_NAME_LEN];
        TorvBaseNativeObjectName(host_.Natives.at(lun), name, sizeof name);
        return name;
    }
};

TEST_F(DeviceListTest, NativesCarryTheBasesNamesAndPseudoDisksHoldTorv) {
    std::vector<TorvDeviceEntry> entries = List();
    size_t natives = 0, pseudo = 0;
    for (const TorvDeviceEntry& entry : entries) {
        bool torv = std::strstr(entry.ObjectName, "\\Torv") != nullptr;
        // Compares two truth values, so it fails both for a pseudo disk without the prefix and for
        // any other device that has it.
        EXPECT_EQ(torv, entry.Kind == TORV_DEVICE_PSEUDO) << entry.ObjectName;
        (entry.Kind == TORV_DEVICE_NATIVE ? natives : pseudo)++;
    }
    EXPECT_EQ(natives, host_.Natives.size());
    EXPECT_GE(pseudo, 1u) << "the NAS driver's disk";
    // The names the base's native-device list gives for the NAS disk's path are the list's, byte for byte.
    auto list = std::make_unique<VyreNativeDeviceList>();
    // The id is the request's input; the call fills in Count and the device names for it.
    list->Id = host_.Natives.at(kHostNasLun)->DeviceInfo->Id;
    ASSERT_EQ(VyreIocmd(VYRE_IOCMD_BASE_NAME, VYRE_IOC_NATIVE_DEVICES, list.get(), sizeof *list), (u32)VYRE_OK);
    ASSERT_EQ(list->Count, 1u);
    // Looking the entry up by the base's own text is the comparison of names: one differing byte
    // and nothing is found.
    const TorvDeviceEntry* native = Find(entries, list->Devices[0].Name);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->Kind, (u32)TORV_DEVICE_NATIVE);
    EXPECT_EQ(native->State, (u32)TORV_DEVICE_STARTED);
}

TEST_F(DeviceListTest, ADisabledPathLeavesItsDriverStaysListedAndComesBackWhenEnabled) {
    const std::string name = NativeName(kHostNasLun);
    std::vector<TorvDeviceEntry> before = List();
    const TorvDeviceEntry* native = Find(before, name);
    ASSERT_NE(native, nullptr);
    // State requests address the device by this instance id, while Find uses the object name, so
    // the test carries both.
    const std::string instance = native->InstanceId;
    size_t pseudoBefore = 0;
    for (const TorvDeviceEntry& entry : before)
        pseudoBefore += entry.Kind == TORV_DEVICE_PSEUDO;
    // Without a driver above the path at the start, its absence after the disable would prove
    // nothing.
    ASSERT_NE(TorvBaseDeviceUpper(host_.Natives.at(kHostNasLun)), nullptr) << "the NAS driver holds the path";

    ASSERT_EQ(Change(TORV_DEVICE_DISABLE, instance.c_str()), (DWORD)ERROR_SUCCESS);
    TorvBaseWaitIdle();
    // Asks the base for the path by its address, as a driver would look for one. The target id
    // comes from the simulated network when the host has one and is 0 otherwise.
    EXPECT_EQ(TorvBaseFindNative(0, host_.Net != nullptr ? SimListPaths(host_.Net)[kHostNasLun].TargetId : 0,
                                 kHostNasLun),
              nullptr)
        << "taken away from the drivers";
    std::vector<TorvDeviceEntry> disabled = List();
    const TorvDeviceEntry* still = Find(disabled, name);
    // Disabling changes the entry's state but does not drop the entry, so the device can still be
    // found and enabled again.
    ASSERT_NE(still, nullptr) << "a disabled device is still present";
    EXPECT_EQ(still->State, (u32)TORV_DEVICE_DISABLED);
    size_t pseudoDisabled = 0;
    for (const TorvDeviceEntry& entry : disabled)
        pseudoDisabled += entry.Kind == TORV_DEVICE_PSEUDO;
    // Exactly one pseudo disk may go. A larger drop would mean that disks on other paths were lost
    // too.
    EXPECT_EQ(pseudoDisabled, pseudoBefore - 1) << "the NAS disk went with its path";

    ASSERT_EQ(Change(TORV_DEVICE_ENABLE, instance.c_str()), (DWORD)ERROR_SUCCESS);
    TorvBaseWaitIdle();
    std::vector<TorvDeviceEntry> enabled = List();
    size_t pseudoAfter = 0;
    for (const TorvDeviceEntry& entry : enabled) {
        pseudoAfter += entry.Kind == TORV_DEVICE_PSEUDO;
        if (instance == entry.InstanceId) {
            EXPECT_EQ(entry.State, (u32)TORV_DEVICE_STARTED);
        }
    }
    // The count must return to its old value without any request to the NAS driver: enabling the
    // path is enough.
    EXPECT_EQ(pseudoAfter, pseudoBefore) << "the NAS driver took the path again";
    // An instance id that no device has is told apart from an action that a native path does not
    // support.
    EXPECT_EQ(Change(TORV_DEVICE_ENABLE, "SCSI\\Disk\\9&9&9"), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Change(TORV_DEVICE_REMOVE, instance.c_str()), (DWORD)ERROR_INVALID_FUNCTION)
        << "a path is disabled, not removed";
}

}  // namespace
