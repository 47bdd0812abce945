// Links taken down and up by name, as a cable is pulled: a host bus ("bus0"), an array port
// ("corv0:FA-7A") or one path ("bus0:corv0:FA-7A:lun0", the path's device name).
#include <cstdlib>
#include <cstring>
#include <string>

#include "torv_machine.h"

namespace {

// "busN": the bus number N, decimal.
bool ParseBus(const std::string& text, u32* bus) {
    if (text.size() < 4 || text.size() > 13 || text.compare(0, 3, "bus") != 0)
        return false;
    u64 value = 0;
    for (size_t i = 3; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + static_cast<u64>(text[i] - '0');
    }
    if (value > 0xFFFFFFFEull)
        return false;
    *bus = static_cast<u32>(value);
    return true;
}

bool FindScope(SimNetwork* net, const std::string& name, SimScope* scope) {
    for (const SimPathInfo& path : TorvMachinePaths()) {
        if (path.Name == name) {
            *scope = SimScope{SIM_SCOPE_PATH, path.Initiator, path.Array, path.Port, path.Lun};
            return true;
        }
    }
    u32 bus = 0;
    if (ParseBus(name, &bus)) {
        *scope = SimScope{SIM_SCOPE_INITIATOR, SimFindBus(net, bus), SIM_NONE, SIM_NONE, SIM_NONE};
        return scope->Initiator != SIM_NONE;
    }
    size_t colon = name.find(':');
    if (colon == std::string::npos || name.find(':', colon + 1) != std::string::npos)
        return false;
    u32 array = SimFindArray(net, name.substr(0, colon).c_str());
    u32 port = array != SIM_NONE ? SimFindPort(net, array, name.substr(colon + 1).c_str()) : SIM_NONE;
    *scope = SimScope{SIM_SCOPE_PORT, SIM_NONE, array, port, SIM_NONE};
    return port != SIM_NONE;
}

}  // namespace

int TorvMachineSetLink(const char* name, int up) {
    SimNetwork* net = TorvMachineNetwork();
    SimScope scope{};
    if (net == nullptr || name == nullptr || !FindScope(net, name, &scope))
        return -1;
    return SimSetLink(net, scope, up != 0 ? 1 : 0);
}
