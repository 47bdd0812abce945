#include "torv_machine.h"

#include <algorithm>

#include "drivers.h"
#include "machine_install.h"
#include "torv_devices.h"
#include "torv_host.h"

namespace {

struct Machine {
    bool Booted = false;
    bool DriversStopped = false;
    SimNetwork* Network = nullptr;
    std::vector<SimPathInfo> Paths;
    std::vector<TorvDev*> Natives;
};
Machine g_machine;

// Fault-rule time windows follow the base clock, so tests on the virtual clock can time them.
u64 MachineClock(void*) { return UlkPlatformGetTime(); }

TorvDev* AttachPath(const SimPathInfo& path) {
    return TorvBaseAttachNative(path.Bus, path.TargetId, path.LunId, path.Ops, path.Context, path.Name.c_str());
}

void AttachPaths(Machine* m) {
    m->Paths = SimListPaths(m->Network);
    for (const SimPathInfo& path : m->Paths) {
        m->Natives.push_back(AttachPath(path));
    }
    TorvBaseWaitIdle();
}

bool Listed(TorvDev* device) {
    std::vector<TorvDev*> devices(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0));
    devices.resize(TorvBaseListDevices(TORV_LIST_ALL, devices.data(), static_cast<u32>(devices.size())));
    for (TorvDev* listed : devices) {
        if (listed == device) return true;
    }
    return false;
}

// The base takes a path's device out and attaches it again itself (its own remove, add and
// restore commands): an entry whose device has left the list follows its nexus once a device is
// attached there again.
void FollowNatives(Machine* m) {
    std::vector<TorvDev*> listed(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0));
    listed.resize(TorvBaseListDevices(TORV_LIST_ALL, listed.data(), static_cast<u32>(listed.size())));
    for (size_t i = 0; i < m->Natives.size(); ++i) {
        TorvDev* native = m->Natives[i];
        if (native == nullptr || std::find(listed.begin(), listed.end(), native) != listed.end()) continue;
        const SimPathInfo& path = m->Paths[i];
        if (TorvDev* now = TorvBaseFindNative(path.Bus, path.TargetId, path.LunId)) m->Natives[i] = now;
    }
}

// A removal whose Unrecognize refuses is retried on the base clock; on the virtual clock the
// machine moves time itself until every native device is gone.
void WaitNativesGone(void) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        TorvBaseWaitIdle();
        bool left = false;
        TorvDev* devices[256];
        u32 n = TorvBaseListDevices(TORV_LIST_ALL, devices, ULK_ARRAY_SIZE(devices));
        for (u32 i = 0; i < n && i < ULK_ARRAY_SIZE(devices); ++i) left |= TorvBaseDeviceIsNative(devices[i]) != 0;
        if (!left) return;
        if (TorvClockIsVirtual()) {
            TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * 1000000000ull);
        } else {
            TorvClockSleep(100000000ull);
        }
    }
}

void DetachPaths(Machine* m) {
    FollowNatives(m);
    for (auto it = m->Natives.rbegin(); it != m->Natives.rend(); ++it) {
        if (*it != nullptr) TorvBaseRemoveNative(*it);
    }
    WaitNativesGone();
    m->Natives.clear();
    m->Paths.clear();
}

// The images of the named drivers in registration order; false with an error text for a name
// the build has no driver of.
bool SelectDrivers(const std::vector<std::string>* names, std::vector<TorvDriverImage>* images, std::string* error) {
    for (const std::string& name : names != nullptr ? *names : std::vector<std::string>{}) {
        bool known = false;
        for (u32 i = 0; i < TorvMachineDriverCount; ++i) known |= name == TorvMachineDrivers[i].ServiceName;
        if (!known) {
            *error = "no driver with the service name \"" + name + "\"";
            return false;
        }
    }
    for (u32 i = 0; i < TorvMachineDriverCount; ++i) {
        const TorvDriverImage& image = TorvMachineDrivers[i];
        if (names == nullptr ? !TorvMachineDriverNamedOnly(image.ServiceName)
                             : std::find(names->begin(), names->end(), image.ServiceName) != names->end())
            images->push_back(image);
    }
    return true;
}

}  // namespace

int TorvMachineBoot(const TorvMachineOptions* options, std::string* error) {
    Machine* m = &g_machine;
    if (m->Booted) {
        *error = "a machine is already running in this process";
        return -1;
    }
    std::vector<TorvDriverImage> drivers;
    if (!SelectDrivers(options->Drivers, &drivers, error)) return -1;
    SimNetworkDesc defaultNetwork;
    const SimNetworkDesc* network = options->Network;
    if (network == nullptr) {
        SimDefaultNetwork(&defaultNetwork);
        network = &defaultNetwork;
    }
    TorvHostOptions base{};
    base.Root = options->Root;
    base.VirtualClock = options->VirtualClock;
    base.EchoEvents = options->EchoEvents;
    base.RegistryFile = options->RegistryFile;
    if (TorvBaseStart(&base) != 0) {
        *error = "the base could not start: " + TorvBaseStartError();
        return -1;
    }
    if (options->Installed != 0 && TorvMachineInstallLamKey(error) != 0) {
        TorvBaseStop();
        return -1;
    }
    m->Network = SimCreateNetwork(*network, error);
    if (m->Network == nullptr) {
        TorvBaseStop();
        return -1;
    }
    SimSetClock(m->Network, MachineClock, nullptr);
    TorvBaseLoadDrivers(drivers.data(), static_cast<u32>(drivers.size()));
    TorvBaseInitExtensions();
    m->Booted = true;
    AttachPaths(m);
    return 0;
}

void TorvMachineStopDrivers(void) {
    Machine* m = &g_machine;
    if (!m->Booted || m->DriversStopped) return;
    DetachPaths(m);
    TorvBaseFiniExtensions();
    m->DriversStopped = true;
}

void TorvMachineShutdown(void) {
    Machine* m = &g_machine;
    if (!m->Booted) return;
    TorvMachineStopDrivers();
    m->DriversStopped = false;
    SimDestroyNetwork(m->Network);
    m->Network = nullptr;
    TorvBaseStop();
    m->Booted = false;
}

int TorvMachineRemovePath(size_t index) {
    Machine* m = &g_machine;
    if (!m->Booted || index >= m->Natives.size()) return -1;
    FollowNatives(m);
    TorvDev* native = m->Natives[index];
    if (native == nullptr) return -1;
    // A device the base took out is forgotten by the base, so it cannot come back.
    TorvBaseRemoveNative(native);  // refused (1) when its removal already runs
    if (Listed(native)) {
        TorvBaseWaitIdle();
        if (Listed(native)) return 1;
    }
    m->Natives[index] = nullptr;
    return 0;
}

TorvDev* TorvMachineReattachPath(size_t index) {
    Machine* m = &g_machine;
    if (!m->Booted || index >= m->Natives.size()) return nullptr;
    FollowNatives(m);
    if (TorvDev* old = m->Natives[index]) {
        if (Listed(old)) return nullptr;
        TorvBaseRemoveNative(old);  // the base took it out: the host's attach replaces it
    }
    TorvDev* native = AttachPath(m->Paths[index]);
    TorvBaseWaitIdle();
    m->Natives[index] = native;
    return native;
}

SimNetwork* TorvMachineNetwork(void) { return g_machine.Network; }
const std::vector<TorvDev*>& TorvMachineNatives(void) {
    FollowNatives(&g_machine);
    return g_machine.Natives;
}
const std::vector<SimPathInfo>& TorvMachinePaths(void) { return g_machine.Paths; }
