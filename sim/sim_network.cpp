// The topology: initiators, arrays, array ports and LUNs built from a description, the native
// paths between them, link states, and the way one command travels: links, fault rules, then
// the LUN's target core under the LUN's lock (shared for a plain READ or WRITE), then the blocks
// a READ or WRITE moves.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim_corv_replication.h"
#include "sim_internal.h"

namespace {

// Builds a simulated network from a description and carries commands through it. SimCreateNetwork
// makes arrays, then initiators, then the paths that refer to both. Commands enter through a
// listed path's PathExecute or through SimExecute, and both end in RunCommand. net->Lock guards
// link states, fault rules and the list of initiators, while each LUN has a lock for its own
// state. The atomic Quiet flag lets commands skip net->Lock while no link is down and no rule
// exists, so a change to either must be followed by SimNoteQuietLocked.
constexpr SimNexusId kNoNexus = ~0ull;  // no initiator has index 0xFFFFFFFF
constexpr int kNoOpcode = SIM_ANY_OPCODE - 1;  // an empty CDB: only rules for any opcode match

// Holds plain pointers and owns none of the families. The two built-in ones come first, and
// SimAddFamily appends.
struct Families {
    std::mutex Lock;
    std::vector<const SimPersonality*> List{&SimCorvanite, &SimMeridane};
};

Families& TheFamilies() {
    // Built on the first call, so a family added during another file's static initialisation
    // already finds the list ready.
    static Families families;
    return families;
}

// Takes one command over one nexus to its answer. The indices and pointers must be valid already:
// SimExecute checks them, and a SimPath holds them from the build.
void RunCommand(SimNetwork* net, u32 initiator, SimArrayPort* port, SimLun* lun, const u8* cdb, u32 cdbLength,
                void* data, u32 dataLength, u32 direction, TorvTargetResult* result) {
    // Zeroed first, so the early returns set only the fields that matter to them.
    std::memset(result, 0, sizeof *result);
    if (cdb == nullptr) cdbLength = 0;
    SimFaultOutcome fault;
    // The acquire pairs with the release in SimNoteQuietLocked. If the flag is set, link states
    // and fault rules are both skipped.
    if (!net->Quiet.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(net->Lock);
        // One link down out of the three is enough. The key uses network-wide numbers, so LUN 0 of
        // one array is not mistaken for LUN 0 of another.
        bool up = net->Initiators[initiator]->LinkUp && port->LinkUp &&
                  net->DownPaths.count({initiator, port->Global, lun->Global}) == 0;
        if (!up) {
            result->CmdStatus = TORV_CMD_NOT_SENT;
            return;
        }
        // Reached only with the links up, so a rule never sees a command that was not sent. The
        // lock ends with this block and is not held while the LUN works.
        SimFaultMatch(net, initiator, port, lun, cdbLength ? cdb[0] : kNoOpcode, &fault);
    }
    // The rule supplies the whole answer and the LUN never sees the command. This stands before
    // the hung port test, so such a rule wins over a hung port.
    if (fault.Decides) {
        SimFaultAnswer(fault.Rule, result);
        result->DelayNs = fault.DelayNs;
        return;
    }
    if (SimPortHung(port)) {
        result->CmdStatus = TORV_CMD_TIMEOUT;  // what the base reports once it gives up
        result->Hang = 1;
        return;
    }
    SimCmd cmd{};
    // A rule may send the command to another LUN. Port and nexus stay those of the original path,
    // and the locks below are those of the LUN that is really used.
    cmd.Lun = fault.Remap ? fault.Remap : lun;
    cmd.Port = port;
    cmd.Nexus = SimMakeNexus(initiator, port->Global);
    cmd.Cdb = cdb;
    cmd.CdbLength = cdbLength;
    cmd.Data = static_cast<u8*>(data);
    // Without a buffer the length is forced to 0, whatever the caller passed.
    cmd.DataLength = data ? dataLength : 0;
    cmd.Direction = direction;
    cmd.Result = result;
    // Looked up before any lock is held, because the row's flags choose which lock to take.
    cmd.Row = SimRowWithoutLock(&cmd);
    bool answered = false;
    if (cmd.Row != nullptr && (cmd.Row->Flags & SIM_CMD_SHARED)) {
        // The inner scope matters: if the shared dispatch declines, this guard must be gone before
        // the exclusive one below is taken, or the thread would wait for itself.
        SimLunSharedGuard hold(cmd.Lun);
        answered = SimDispatchShared(&cmd);
    }
    if (!answered) {
        SimLunGuard hold(cmd.Lun);
        SimDispatch(&cmd);
    }
    // Runs after both guards have been released, so moving the blocks does not hold up other
    // commands to the LUN.
    SimRunTransfer(&cmd);
    // A rule that does not decide the answer can still delay it.
    result->DelayNs = fault.DelayNs;
}

void PathExecute(void* context, const u8* cdb, u32 cdbLength, void* data, u32 dataLength, u32 direction,
                 TorvTargetResult* result) {
    // The context is the SimPath that SimListPaths handed out. The network owns it, so no command
    // may come through it after SimDestroyNetwork.
    SimPath* path = static_cast<SimPath*>(context);
    RunCommand(path->Net, path->Initiator, path->Port, path->Lun, cdb, cdbLength, data, dataLength, direction,
               result);
}

const TorvTargetOps kPathOps = {PathExecute};

// Kinds must end with a null pointer, which is what stops the loop. The match is exact, including
// case.
bool Serves(const SimPersonality* personality, const std::string& kind) {
    for (const char* const* k = personality->Kinds; *k != nullptr; k++)
        if (kind == *k) return true;
    return false;
}

// Returns nullptr if either index is out of range. It takes no lock and so relies on arrays and
// LUNs staying fixed once the network is built.
SimLun* LunAt(SimNetwork* net, u32 array, u32 lun) {
    if (array >= net->Arrays.size() || lun >= net->Arrays[array]->Luns.size()) return nullptr;
    return net->Arrays[array]->Luns[lun].get();
}

// Builds one array with its ports and LUNs and adds it to the network at the very end. Its index
// is the size of the list at the start, so nothing else may be added in between.
void BuildArray(SimNetwork* net, const SimArrayDesc& desc) {
    auto array = std::make_unique<SimArray>();
    array->Net = net;
    array->Index = (u32)net->Arrays.size();
    array->Name = desc.Name;
    array->Family = SimFindFamily(desc.Family);
    array->Serial = desc.Serial;
    array->Revision = desc.Revision;
    array->ArrayDigits = desc.ArrayDigits;
    array->Model = (u8)desc.Model;
    array->SystemModel = (u8)desc.SystemModel;
    // Reads two hex digits per byte and stops before an incomplete pair: "12345" gives 0x12 and
    // 0x34, and the 5 is dropped.
    for (size_t i = 0; i < array->MicrocodeDate.size() && 2 * i + 1 < desc.MicrocodeDate.size(); i++)
        array->MicrocodeDate[i] = (u8)std::strtoul(desc.MicrocodeDate.substr(2 * i, 2).c_str(), nullptr, 16);
    array->Vendor = desc.Vendor;
    array->ModelName = desc.ModelName;
    for (const SimPortDesc& p : desc.Ports) {
        auto port = std::make_unique<SimArrayPort>();
        port->Array = array.get();
        port->Index = (u32)array->Ports.size();
        // Index counts within the array, Global across the network. If the first array has 4
        // ports, the first port of the second has Index 0 and Global 4.
        port->Global = (u32)net->Ports.size();
        port->Name = p.Name;
        port->TargetId = p.TargetId;
        port->Director = (u8)p.Director;
        port->PortByte = (u8)p.PortByte;
        port->Group = p.Group;
        // The network's list only borrows the port and the array owns it. The pointer has to be
        // taken before the move below empties it.
        net->Ports.push_back(port.get());
        array->Ports.push_back(std::move(port));
    }
    for (const SimLunDesc& l : desc.Luns) {
        auto lun = std::make_unique<SimLun>();
        lun->Array = array.get();
        lun->Index = (u32)array->Luns.size();
        lun->Global = (u32)net->Luns.size();
        lun->LunId = l.LunId;
        lun->Kind = l.Kind;
        lun->Personality = SimPersonalityFor(array->Family, l.Kind);
        lun->Capacity = l.Blocks;
        lun->DevNum = l.DevNum;
        lun->Vendor = l.Vendor;
        lun->Product = l.Product;
        lun->Revision = l.Revision;
        lun->Ready = l.Ready;
        lun->Rad = l.Rad;
        // Needs the Personality set above, whose page list it walks.
        SimModeInit(lun.get());
        // The hook is optional. What it creates is given back through DestroyLunState in
        // SimDestroyNetwork.
        if (lun->Personality->CreateLunState) lun->PersonalityState = lun->Personality->CreateLunState();
        net->Luns.push_back(lun.get());
        array->Luns.push_back(std::move(lun));
    }
    // Called once all ports and LUNs are in place.
    SimArrayInit(array.get(), desc);
    if (array->Family == &SimCorvanite) SimCorvDescribeReplication(array.get(), desc);
    net->Arrays.push_back(std::move(array));
}

// Makes a path for each LUN behind each port a bus sees: a bus that sees 2 ports of an array with
// 3 LUNs gets 6.
void BuildPaths(SimNetwork* net, const SimNetworkDesc& desc) {
    // i also serves as the initiator index, which holds because SimCreateNetwork adds one
    // initiator per bus in the same order.
    for (u32 i = 0; i < desc.Buses.size(); i++) {
        const SimBusDesc& bus = desc.Buses[i];
        std::vector<SimArrayPort*> ports;
        for (const SimSeesDesc& s : bus.Sees) {
            // Both lookups are used as indices without a test, so the names must exist;
            // SimCreateNetwork runs SimCheckNetwork beforehand.
            u32 a = SimFindArray(net, s.Array.c_str());
            ports.push_back(net->Arrays[a]->Ports[SimFindPort(net, a, s.Port.c_str())].get());
        }
        // Makes the order of the paths independent of the order in which the description lists the
        // ports.
        std::sort(ports.begin(), ports.end(),
                  [](const SimArrayPort* x, const SimArrayPort* y) { return x->Global < y->Global; });
        for (SimArrayPort* port : ports) {
            for (const auto& lun : port->Array->Luns) {
                auto path = std::make_unique<SimPath>();
                path->Net = net;
                path->Initiator = i;
                path->Port = port;
                path->Lun = lun.get();
                char name[160];
                // Gives names such as "bus0:mer0:SPA-0:lun1". A longer name is cut at 159
                // characters.
                std::snprintf(name, sizeof name, "bus%u:%s:%s:lun%llu", bus.Bus, port->Array->Name.c_str(),
                              port->Name.c_str(), (unsigned long long)lun->LunId);
                path->Name = name;
                net->Paths.push_back(std::move(path));
            }
        }
    }
}

}  // namespace

std::string SimFamilyNames(void) {
    Families& families = TheFamilies();
    std::lock_guard<std::mutex> hold(families.Lock);
    std::string names;
    for (const SimPersonality* family : families.List)
        names += (names.empty() ? "" : ", ") + std::string(family->Name);
    return names;
}

// The first match wins, and an unknown name gives nullptr.
const SimPersonality* SimFindFamily(const std::string& name) {
    Families& families = TheFamilies();
    std::lock_guard<std::mutex> hold(families.Lock);
    for (const SimPersonality* family : families.List)
        if (name == family->Name) return family;
    return nullptr;
}

// Keeps only the pointer, so the family must outlive its use. A second family of the same name is
// listed but not found by SimFindFamily.
void SimAddFamily(const SimPersonality* family) {
    Families& families = TheFamilies();
    std::lock_guard<std::mutex> hold(families.Lock);
    families.List.push_back(family);
}

// The order sets the precedence: a kind the plain disk serves goes to it under any family, even a
// null one. The result is nullptr if nobody serves the kind.
const SimPersonality* SimPersonalityFor(const SimPersonality* family, const std::string& kind) {
    if (Serves(&SimPlainDisk, kind)) return &SimPlainDisk;
    if (family == &SimCorvanite && Serves(&SimBrantorDisk, kind)) return &SimBrantorDisk;
    return family != nullptr && Serves(family, kind) ? family : nullptr;
}

// Turns the indices of a scope into pointers, checking only those its kind needs. On -1 the ref
// may be half filled and must not be used. It reads the initiator list, which can grow, so
// SimSetLink calls it with net->Lock held.
int SimResolveScope(SimNetwork* net, const SimScope& scope, SimScopeRef* ref) {
    *ref = SimScopeRef{scope.Kind, scope.Initiator, nullptr, nullptr, nullptr};
    bool needInitiator = scope.Kind == SIM_SCOPE_INITIATOR || scope.Kind == SIM_SCOPE_PATH;
    bool needPort = scope.Kind == SIM_SCOPE_PORT || scope.Kind == SIM_SCOPE_PATH;
    bool needLun = scope.Kind == SIM_SCOPE_PATH || scope.Kind == SIM_SCOPE_LUN;
    if (scope.Kind > SIM_SCOPE_LUN) return -1;
    if (needInitiator && scope.Initiator >= net->Initiators.size()) return -1;
    if (needPort || needLun) {
        if (scope.Array >= net->Arrays.size()) return -1;
        ref->Array = net->Arrays[scope.Array].get();
    }
    if (needPort) {
        if (scope.Port >= ref->Array->Ports.size()) return -1;
        ref->Port = ref->Array->Ports[scope.Port].get();
    }
    if (needLun) {
        if (scope.Lun >= ref->Array->Luns.size()) return -1;
        ref->Lun = ref->Array->Luns[scope.Lun].get();
    }
    return 0;
}

// Compares only what the kind names: a port scope covers that port for every initiator and LUN,
// and a LUN scope covers the LUN through every port.
int SimScopeCovers(const SimScopeRef& ref, u32 initiator, const SimArrayPort* port, const SimLun* lun) {
    switch (ref.Kind) {
    case SIM_SCOPE_INITIATOR: return initiator == ref.Initiator;
    case SIM_SCOPE_PORT: return port == ref.Port;
    case SIM_SCOPE_PATH: return initiator == ref.Initiator && port == ref.Port && lun == ref.Lun;
    case SIM_SCOPE_LUN: return lun == ref.Lun;
    default: return 0;
    }
}

// Returns nullptr if SimCheckNetwork refuses the description. Otherwise the caller owns the
// network and ends it with SimDestroyNetwork.
SimNetwork* SimCreateNetwork(const SimNetworkDesc& desc, std::string* error) {
    if (SimCheckNetwork(desc, error) != 0) return nullptr;
    auto net = std::make_unique<SimNetwork>();
    for (const SimArrayDesc& a : desc.Arrays) BuildArray(net.get(), a);
    for (const SimBusDesc& b : desc.Buses) {
        auto initiator = std::make_unique<SimInitiator>();
        initiator->Index = (u32)net->Initiators.size();
        initiator->Name = b.Name.empty() ? "bus" + std::to_string(b.Bus) : b.Name;
        initiator->Bus = b.Bus;
        net->Initiators.push_back(std::move(initiator));
    }
    BuildPaths(net.get(), desc);
    return net.release();
}

void SimDestroyNetwork(SimNetwork* net) {
    if (net == nullptr) return;
    // The personality's own state has to go first, while the LUNs that point to it still exist.
    for (SimLun* lun : net->Luns)
        if (lun->Personality->DestroyLunState) lun->Personality->DestroyLunState(lun->PersonalityState);
    delete net;
}

// Recomputes the flag from scratch; the caller holds net->Lock. If it were not called after a link
// went down, commands would go on skipping the check. A command that has already read the old flag
// still runs on it.
void SimNoteQuietLocked(SimNetwork* net) {
    bool quiet = net->Faults.empty() && net->DownPaths.empty();
    for (const auto& initiator : net->Initiators) quiet = quiet && initiator->LinkUp;
    for (const SimArrayPort* port : net->Ports) quiet = quiet && port->LinkUp;
    net->Quiet.store(quiet, std::memory_order_release);
}

void SimSetClock(SimNetwork* net, u64 (*now)(void* context), void* context) {
    // Function and context change together, so a reader that holds the lock never gets one without
    // the other.
    std::lock_guard<std::mutex> hold(net->Lock);
    net->Clock = now;
    net->ClockContext = context;
}

std::vector<SimPathInfo> SimListPaths(const SimNetwork* net) {
    std::vector<SimPathInfo> paths;
    std::lock_guard<std::mutex> hold(net->Lock);  // initiators may be added
    for (const auto& p : net->Paths) {
        SimPathInfo info;
        info.Bus = net->Initiators[p->Initiator]->Bus;
        info.TargetId = p->Port->TargetId;
        info.LunId = p->Lun->LunId;
        info.Name = p->Name;
        info.Ops = &kPathOps;
        // A borrowed pointer, good until the network is destroyed.
        info.Context = p.get();
        info.Initiator = p->Initiator;
        info.Array = p->Port->Array->Index;
        info.Port = p->Port->Index;
        info.Lun = p->Lun->Index;
        paths.push_back(info);
    }
    return paths;
}

u32 SimFindBus(const SimNetwork* net, u32 bus) {
    std::lock_guard<std::mutex> hold(net->Lock);
    for (const auto& initiator : net->Initiators)
        if (initiator->Bus == bus) return initiator->Index;
    return SIM_NONE;
}

// Takes no lock, and BuildPaths uses it while the network is still being built.
u32 SimFindArray(const SimNetwork* net, const char* name) {
    for (const auto& array : net->Arrays)
        if (array->Name == name) return array->Index;
    return SIM_NONE;
}

u32 SimFindPort(const SimNetwork* net, u32 array, const char* name) {
    if (array >= net->Arrays.size()) return SIM_NONE;
    for (const auto& port : net->Arrays[array]->Ports)
        if (port->Name == name) return port->Index;
    return SIM_NONE;
}

// Returns the position within the array, not the LUN number: with LUN numbers 0 and 5, asking for
// 5 gives 1.
u32 SimFindLun(const SimNetwork* net, u32 array, u64 lunId) {
    if (array >= net->Arrays.size()) return SIM_NONE;
    for (const auto& lun : net->Arrays[array]->Luns)
        if (lun->LunId == lunId) return lun->Index;
    return SIM_NONE;
}

// The new initiator gets no paths, since those are made only at build time; it sends its commands
// through SimExecute.
u32 SimAddInitiator(SimNetwork* net, const char* name) {
    std::lock_guard<std::mutex> hold(net->Lock);
    auto initiator = std::make_unique<SimInitiator>();
    initiator->Index = (u32)net->Initiators.size();
    initiator->Name = name ? name : "";
    net->Initiators.push_back(std::move(initiator));
    return net->Initiators.back()->Index;
}

void SimExecute(SimNetwork* net, u32 initiator, u32 array, u32 port, u32 lun, const u8* cdb, u32 cdbLength,
                void* data, u32 dataLength, u32 direction, TorvTargetResult* result) {
    SimLun* l = LunAt(net, array, lun);
    bool known;
    {
        std::lock_guard<std::mutex> hold(net->Lock);
        known = initiator < net->Initiators.size();
    }
    // The test of l comes first: a LUN was found only if the array index is good, which makes the
    // port test possible.
    if (l == nullptr || !known || port >= net->Arrays[array]->Ports.size()) {
        std::memset(result, 0, sizeof *result);
        result->CmdStatus = TORV_CMD_NOT_SENT;  // no such nexus: nothing to send it to
        return;
    }
    RunCommand(net, initiator, net->Arrays[array]->Ports[port].get(), l, cdb, cdbLength, data, dataLength, direction,
               result);
}

int SimSetLink(SimNetwork* net, const SimScope& scope, int up) {
    std::lock_guard<std::mutex> hold(net->Lock);
    SimScopeRef ref;
    if (SimResolveScope(net, scope, &ref) != 0) return -1;
    switch (ref.Kind) {
    case SIM_SCOPE_INITIATOR: net->Initiators[ref.Initiator]->LinkUp = up != 0; break;
    case SIM_SCOPE_PORT: ref.Port->LinkUp = up != 0; break;
    case SIM_SCOPE_PATH: {
        // A path's state is kept apart from those of its port and initiator, so bringing the port
        // up does not revive a path that was taken down by itself. Taking it down twice still
        // needs only one up.
        auto key = std::make_tuple(ref.Initiator, ref.Port->Global, ref.Lun->Global);
        if (up)
            net->DownPaths.erase(key);
        else
            net->DownPaths.insert(key);
        break;
    }
    default: return -1;  // a LUN has no link of its own
    }
    // Done before the lock is released, so the flag matches the links again before anyone else can
    // change them.
    SimNoteQuietLocked(net);
    return 0;
}

// Does not lock, so the caller must hold the LUN's lock, as SimResetLun does. The personality's
// hook is optional and runs last, after the common state has been cleared.
void SimLunReset(SimLun* lun) {
    SimUaReset(lun);
    lun->Spc2 = SimSpc2State{};
    if (lun->Personality->ResetLun) lun->Personality->ResetLun(lun);
}

int SimResetLun(SimNetwork* net, u32 array, u32 lun) {
    SimLun* l = LunAt(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard hold(l);
    SimLunReset(l);
    return 0;
}

int SimSetLunReady(SimNetwork* net, u32 array, u32 lun, int ready) {
    SimLun* l = LunAt(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard hold(l);
    l->Ready = ready != 0;
    return 0;
}

int SimRaiseUnitAttention(SimNetwork* net, u32 array, u32 lun, u8 asc, u8 ascq) {
    SimLun* l = LunAt(net, array, lun);
    if (l == nullptr) return -1;
    SimLunGuard hold(l);
    // The second argument names the nexus to leave out, as in SimModeSelect. kNoNexus matches
    // none, so every nexus gets the attention.
    SimUaRaiseAll(l, kNoNexus, asc, ascq);
    return 0;
}
