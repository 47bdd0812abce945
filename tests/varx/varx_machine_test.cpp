// Varx on the machine beside the multipath driver and the NAS driver: it lays a device over every
// device Mp exports for a high-end volume (the volume device and each raw path), one volume
// record for all of a volume's devices, and JW layers over Varx's devices exactly where it
// layered over Mp's.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "torv_devices.h"
#include "torv_host.h"
#include "torv_machine.h"
#include "varx.h"

namespace {

// The exported devices of the live machine owned by the named extension.
std::vector<TorvDev*> DevicesOf(const char* owner) {
    std::vector<TorvDev*> all(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0));
    all.resize(TorvBaseListDevices(TORV_LIST_ALL, all.data(), static_cast<u32>(all.size())));
    std::vector<TorvDev*> owned;
    for (TorvDev* device : all)
        if (device->Owner != nullptr && std::string(device->Owner->Name) == owner && TorvBaseDeviceIsExported(device))
            owned.push_back(device);
    return owned;
}

std::string NameOf(TorvDev* device) { return TorvDevToTorvUserDev(device)->Name; }

void Boot(const std::vector<std::string>& drivers) {
    SimNetworkDesc network;
    SimCorvaniteNasNetwork(&network);
    TorvMachineOptions options{};
    options.VirtualClock = 1;
    options.Network = &network;
    options.Drivers = &drivers;
    std::string error;
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
}

// The disks JW holds, by name, each with the owner of the device it holds.
std::map<std::string, std::string> JwLayering() {
    std::map<std::string, std::string> held;
    for (TorvDev* device : DevicesOf("JW"))
        held[NameOf(device)] = device->Lower != nullptr && device->Lower->Owner != nullptr ? device->Lower->Owner->Name : "";
    return held;
}

TEST(VarxMachine, EveryDeviceMpExportsForAVolumeGetsAVarxDeviceSharingTheVolumesRecord) {
    Boot({"VyreMP", "VyreVarx"});
    std::vector<TorvDev*> mp = DevicesOf("Mp");
    // Seven volumes of four paths: a volume device and four raw paths each.
    ASSERT_EQ(mp.size(), 35u);
    std::map<VolState*, int> devices;
    for (TorvDev* device : mp) {
        EXPECT_EQ(TorvBaseDeviceClaimer(device), &VarxExtension) << NameOf(device);
        TorvDev* upper = TorvBaseDeviceUpper(device);
        ASSERT_NE(upper, nullptr) << NameOf(device);
        EXPECT_EQ(upper->Owner, &VarxExtension);
        EXPECT_EQ(upper->Lower, device);
        EXPECT_EQ(upper->DeviceInfo, device->DeviceInfo) << "a layer shares the id and user record";
        auto* ds = static_cast<DevState*>(device->ClaimerObject);
        ASSERT_NE(ds, nullptr);
        EXPECT_EQ(ds->Native, device);
        EXPECT_EQ(ds->Device, upper);
        devices[ds->Volume]++;
    }
    EXPECT_EQ(devices.size(), 7u);
    for (const auto& [vs, count] : devices)
        EXPECT_EQ(count, 5) << vs->VolId;
    // Neither the configuration-database LUN's paths nor the other vendor's disk are taken.
    for (TorvDev* native : TorvMachineNatives()) {
        std::string name = NameOf(native);
        bool other = name.find(":lun4") != std::string::npos || name.find(":lun5") != std::string::npos;
        EXPECT_EQ(TorvBaseDeviceClaimer(native) == nullptr, other) << name;
    }
    TorvMachineShutdown();
    EXPECT_EQ(TorvMemTotalCount(), 0u);
}

TEST(VarxMachine, JwLayersOverVarxWhereItLayeredOverMp) {
    Boot({"VyreMP", "VyreJW"});
    std::map<std::string, std::string> without = JwLayering();
    TorvMachineShutdown();
    Boot({"VyreMP", "VyreVarx", "VyreJW"});
    std::map<std::string, std::string> with = JwLayering();
    for (TorvDev* device : DevicesOf("JW")) {
        ASSERT_NE(device->Lower, nullptr);
        ASSERT_NE(device->Lower->Lower, nullptr);
        EXPECT_EQ(std::string(device->Lower->Lower->Owner->Name), "Mp") << NameOf(device);
    }
    TorvMachineShutdown();
    // The NAS LUNs' volume device and raw paths, two volumes of five devices.
    ASSERT_EQ(without.size(), 10u);
    std::set<std::string> namesWithout, namesWith;
    for (const auto& [name, lower] : without) {
        EXPECT_EQ(lower, "Mp") << name;
        namesWithout.insert(name);
    }
    for (const auto& [name, lower] : with) {
        EXPECT_EQ(lower, "Varx") << name;
        namesWith.insert(name);
    }
    EXPECT_EQ(namesWith, namesWithout);
}

}  // namespace
