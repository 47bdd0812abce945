/*
 * Brings up the simulated machine that the command fuzzers run against and turns raw fuzzer bytes
 * into user-mode commands on it. The boot functions differ in network, driver list and registry
 * file, and meet in FuzzMachineBootOn, which must succeed before a command is sent. An input then
 * passes from FuzzRunIocmd through FuzzReadIocmd and the skip test to FuzzUserIocmd, and ends with
 * a wait for idle. The machine outlives the single input, so state changed by one command is still
 * there for the next. Setup failures abort the process.
 */
#include "fuzz_machine.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "control_internal.h"
#include "registry/registry_store.h"
#include "sim_hphsx.h"
#include "sim_internal.h"
#include "torv_host.h"
#include "torv_iocmd_prim.h"
#include "torv_machine.h"

// The default network with every LUN cut to FUZZ_LUN_BLOCKS, so that writes anywhere on it
// over millions of inputs stay within a few megabytes of block store.
#define FUZZ_LUN_BLOCKS 8192u

static void FuzzMachineBootOn(SimNetworkDesc* network, const char* registryFile,
                              const std::vector<std::string>* drivers = nullptr) {
    // Only larger LUNs are cut: one of 100000 blocks becomes 8192, one of 4096 keeps its size.
    for (SimArrayDesc& array : network->Arrays) {
        for (SimLunDesc& lun : array.Luns) {
            lun.Blocks = lun.Blocks < FUZZ_LUN_BLOCKS ? lun.Blocks : FUZZ_LUN_BLOCKS;
        }
    }
    TorvMachineOptions options{};
    options.Network = network;
    options.VirtualClock = 1;
    options.RegistryFile = registryFile;
    options.Drivers = drivers;
    std::string error;
    if (TorvMachineBoot(&options, &error) != 0) {
        std::fprintf(stderr, "the machine did not boot: %s\n", error.c_str());
        std::abort();
    }
    // Work queued by the boot runs out here, so that it does not mix with the first input.
    TorvBaseWaitIdle();
}

void FuzzMachineBoot(void) {
    SimNetworkDesc network;
    SimDefaultNetwork(&network);
    FuzzMachineBootOn(&network, nullptr);
}

void FuzzMachineBootCg(void) {
    static const std::vector<std::string> drivers = {"VyreMP", "VyreVarx", "VyreCG"};
    SimNetworkDesc network;
    SimDefaultNetwork(&network);
    FuzzMachineBootOn(&network, nullptr, &drivers);
}

void FuzzMachineBootMpm(void) {
    static const std::vector<std::string> drivers = {"VyreMPM"};
    SimNetworkDesc network;
    SimDefaultNetwork(&network);
    FuzzMachineBootOn(&network, nullptr, &drivers);
}

// ---- The array modules' machine ----------------------------------------------------------------
#define FUZZ_LAM_KEY "System\\CurrentControlSet\\Control\\QelTorvane\\Lam"

// Path of the registry file made last. It is global because the exit handler takes no argument.
static std::string gLamRegistry;

// The error_code overload does not throw, so a file that is not there passes quietly, also during
// exit.
static void FuzzRemoveLamRegistry(void) {
    std::error_code ignored;
    std::filesystem::remove(gLamRegistry, ignored);
}

// The modules listed enabled; the excluded list holds entries the load must pass over (another
// extension's id, no module name, a character that is not a digit).
static void FuzzWriteLamRegistry(const char* const* managed, u32 managedCount) {
    const char* dir = std::getenv("TORV_TEST_TMP");
    std::string base = dir != nullptr && *dir != 0 ? dir : "/tmp";
    std::filesystem::create_directories(base);
    // mkstemp replaces the six X in place and creates the file, so parallel fuzzing processes get
    // different names.
    std::string pattern = base + "/fuzz-lam-registry-XXXXXX";
    int fd = mkstemp(pattern.data());
    if (fd < 0) {
        std::fprintf(stderr, "no registry file could be made under %s\n", base.c_str());
        std::abort();
    }
    close(fd);
    static bool removedAtExit = false;
    FuzzRemoveLamRegistry();  // a machine booted before in this process
    // Assigned only after the removal above, which still needed the old name.
    gLamRegistry = pattern;
    // One registration is enough: the handler reads gLamRegistry when it runs and so finds the
    // latest file.
    if (!removedAtExit) {
        std::atexit(FuzzRemoveLamRegistry);
        removedAtExit = true;
    }
    // The two literals join before the + applies: 8 + 8 + 112 = 128 digits follow the colon.
    std::string foreign = "hpxp:00000000" "4D706170" + std::string(112, '0');
    const char* excluded[] = {foreign.c_str(), ":0000000041", "ess:00zz"};
    if (TorvRegStoreOpen(gLamRegistry.c_str()) != TORV_REG_OK || TorvRegCreateKey(FUZZ_LAM_KEY) != TORV_REG_OK ||
        TorvRegSetDword(FUZZ_LAM_KEY, "ThirdPartyArrays", 1) != TORV_REG_OK ||
        TorvRegSetMultiString(FUZZ_LAM_KEY, "ManagedLams", managed, managedCount) != TORV_REG_OK ||
        TorvRegSetMultiString(FUZZ_LAM_KEY, "ExcludedDeviceList", excluded, 3) != TORV_REG_OK) {
        std::fprintf(stderr, "the Lam key could not be written\n");
        std::abort();
    }
    TorvRegStoreClose();
}

void FuzzMachineBootLam(void) {
    static const char* const managed[] = {"generic", "hpxp", "hitachi", "ess", "vqe"};
    FuzzWriteLamRegistry(managed, 5);
    SimNetworkDesc network;
    SimDefaultNetwork(&network);
    FuzzMachineBootOn(&network, gLamRegistry.c_str());
}

void FuzzMachineBootMpap(void) {
    static const char* const managed[] = {"hphsx"};
    static const std::vector<std::string> drivers = {"VyreMPAP"};
    FuzzWriteLamRegistry(managed, 1);
    SimNetworkDesc network;
    SimHphsxNetwork(&network);
    FuzzMachineBootOn(&network, gLamRegistry.c_str(), &drivers);
}

void FuzzMachineSettle(void) { TorvBaseWaitIdle(); }

u32 FuzzUserIocmd(const char* name, u32 command, std::vector<u8>* data) {
    VyreIocmdHeader header{};
    // Copying one byte less than the field into a zeroed header keeps the name terminated; a
    // longer name is cut.
    std::strncpy(header.Name, name, sizeof header.Name - 1);
    header.Command = command;
    header.Length = static_cast<u32>(data->size());
    // Any nonzero address: the bytes travel beside the header, as the sender ships them.
    header.Data = header.Length != 0 ? 0x10000u : 0u;
    ControlIoctl request{};
    request.Code = IOCTL_TORV_IOCMD;
    request.In.resize(sizeof header);
    std::memcpy(request.In.data(), &header, sizeof header);
    request.OutLength = sizeof header;
    request.Side = *data;
    request.SideUnreadable = false;
    // Two results are kept apart: a refused request aborts, while the command's own failure comes
    // back in header.Status.
    if (ControlTorvIoctl(&request) != STATUS_SUCCESS || request.Out.size() != sizeof header) {
        std::fprintf(stderr, "the control device refused a well-formed command header\n");
        std::abort();
    }
    std::memcpy(&header, request.Out.data(), sizeof header);
    // With nothing sent back, data keeps the bytes the caller put in.
    if (!request.SideBack.empty()) {
        *data = request.SideBack;
    }
    return header.Status;
}

bool FuzzReadIocmd(const u8* input, size_t size, u32* command, std::vector<u8>* data) {
    if (size < 2 * sizeof(u32)) {
        return false;
    }
    u32 length;
    std::memcpy(command, input, sizeof *command);
    std::memcpy(&length, input + sizeof *command, sizeof length);
    // The remainder keeps 131072 as it is, turns 131073 into 0 and 200000 into 68927.
    length %= FUZZ_IOCMD_MAX_LENGTH + 1;
    const u8* bytes = input + 2 * sizeof(u32);
    size_t given = size - 2 * sizeof(u32);
    data->assign(length, 0);
    // With length 10 and 4 bytes given, 4 are copied and 6 stay zero; surplus input is ignored.
    if (given != 0 && length != 0) {
        std::memcpy(data->data(), bytes, given < length ? given : length);
    }
    return true;
}

void FuzzRunIocmd(const char* name, const u8* input, size_t size, FuzzIocmdSkip skip) {
    u32 command;
    std::vector<u8> data;
    if (!FuzzReadIocmd(input, size, &command, &data)) {
        return;
    }
    // skip sees the reduced length, the one that would be sent, not the number in the input.
    if (skip != nullptr && skip(command, static_cast<u32>(data.size()))) {
        return;
    }
    FuzzUserIocmd(name, command, &data);
    FuzzMachineSettle();
}
