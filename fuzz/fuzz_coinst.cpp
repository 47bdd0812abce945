// The co-installer as device installation reaches it: a disk whose hardware-id property holds
// the input's bytes, installed while the Lam key holds the input's ManagedLams,
// ThirdPartyArrayList and UnsignedDriverOveride values (any type, any bytes, or missing).
#include "fuzz_coinst.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstring>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "registry/registry_store.h"
#include "win32/win_setupapi.h"

namespace {

const char kLamKey[] = "System\\CurrentControlSet\\Control\\QelTorvane\\Lam";
const char* const kLamValues[] = {"ManagedLams", "ThirdPartyArrayList", "UnsignedDriverOveride"};
const GUID kDiskClass = {0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The package's class driver and one other provider's, so that either ranking shows.
const TorvSetupDriverSpec kDrivers[] = {
    {"Vyre Class Disk", "Qel Corporation", "Qel Corporation", 0x0001},
    {"Disk drive", "(Standard disk drives)", "Microsoft", 0x2006},
};

std::string gDir;
std::string gCoinstaller = std::string(VYRE_COINST_LIBRARY) + ",VyreClassCoInstaller";

void RemoveDir(void) {
    TorvRegStoreClose();
    std::error_code ignored;
    std::filesystem::remove_all(gDir, ignored);
}

// Sets the values the head names from the bytes that follow it; answers how many it took.
size_t SetLamValues(const FuzzCoinstInput& head, const u8* bytes, size_t size) {
    TorvRegDeleteKey(kLamKey);
    TorvRegCreateKey(kLamKey);
    size_t used = 0;
    for (u32 i = 0; i < FUZZ_COINST_VALUES; i++) {
        size_t length = head.Length[i] % (FUZZ_COINST_MAX_VALUE + 1);
        length = length < size - used ? length : size - used;
        if ((head.Present & (1u << i)) != 0) {
            TorvRegSetValue(kLamKey, kLamValues[i], head.Type[i], bytes + used, static_cast<u32>(length));
        }
        used += length;
    }
    return used;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Each device information set loads the co-installer and unloads it at its end; a handle
    // of our own keeps it mapped, as the fuzzer reads its coverage counters after every input.
    if (dlopen(VYRE_COINST_LIBRARY, RTLD_NOW) == nullptr) {
        std::fprintf(stderr, "%s\n", dlerror());
        abort();
    }
    const char* base = getenv("TORV_TEST_TMP");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/fuzz-coinst-XXXXXX";
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(pattern).parent_path(), ignored);
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        abort();
    }
    gDir = pattern;
    std::string file = gDir + "/registry.db";
    setenv("TORV_REGISTRY", file.c_str(), 1);
    if (TorvRegStoreOpen(file.c_str()) != TORV_REG_OK) {
        std::fprintf(stderr, "the registry store did not open: %s\n", TorvRegStoreOpenFailure());
        abort();
    }
    atexit(RemoveDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzCoinstInput head{};
    if (size < sizeof head) {
        return 0;
    }
    std::memcpy(&head, input, sizeof head);
    size_t used = sizeof head + SetLamValues(head, input + sizeof head, size - sizeof head);
    bool hasIds = (head.Present & FUZZ_COINST_NO_IDS) == 0;
    std::vector<u8> ids(input + used, input + size);
    HDEVINFO set = SetupDiCreateDeviceInfoList(&kDiskClass, nullptr);
    if (set == nullptr || TorvSetupAddCoInstaller(set, gCoinstaller.c_str()) != NO_ERROR) {
        abort();
    }
    SP_DEVINFO_DATA device{};
    if (TorvSetupAddDevice(set, hasIds ? ids.data() : nullptr, hasIds ? static_cast<DWORD>(ids.size()) : 0, kDrivers,
                           2, kDrivers, 2, &device)) {
        TorvSetupInstallDevice(set, &device);
    }
    SetupDiDestroyDeviceInfoList(set);
    return 0;
}
