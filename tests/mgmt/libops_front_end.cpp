// A small management front end over the library, for the tests that run it as a process beside
// vyrehost: it starts the library as such a program does, carries out one verb, prints what the
// library said, and exits with 0 on success.
//   libops_front_end mode EXT POLICY PRIORITY   the first volume's policy and priority
//   libops_front_end save                       snapshot and "torvcli.custom"
//   libops_front_end load [FILE]                the saved configuration applied
//   libops_front_end manage CLASS               the class managed
//   libops_front_end restore-classes            the class states completed, as at a start
//   libops_front_end state MODULE               Mpaa's state of the module, printed
//   libops_front_end new-devices [CLASS]        the disks no saved record knows (of the class), one a line
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libmp_cmds.h"
#include "libmp_restore.h"
#include "libmp_snapshot.h"
#include "mp_iocmd.h"
#include "vyre_lam.h"

namespace {

void ToStdout(u32, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

int SetMode(const char* extension, u32 policy, u32 priority) {
    auto query = std::make_unique<MpVolInfoFromInstance>();
    u32 status = 0;
    if (LibmpIocmd(extension, MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, query.get(), sizeof *query, &status) == 0 ||
        status != 0)
        return 1;
    MpSetVolMode mode{};
    mode.volId = query->info.deviceId;
    mode.mode = query->info.mode;
    mode.mode.policy = policy;
    mode.mode.priority = priority;
    return LibmpIocmd(extension, MP_IOCMD_SET_VOL_MODE, &mode, sizeof mode, &status) == 1 && status == 0 ? 0 : 1;
}

int PrintState(const char* module) {
    for (u32 index = 0;; ++index) {
        MpLamInfo info{};
        info.Index = index;
        u32 status = 0;
        if (LibmpIocmd("Mpaa", LIBMP_CMD_GET_LAM_INFO, &info, sizeof info, &status) == 0 || status != 0)
            return 1;
        if (std::strcmp(info.Name, module) == 0) {
            std::printf("%u\n", info.State);
            return 0;
        }
    }
}

// A disk's array module's class name, "" when no module claims it.
std::string ClassOf(const char* disk) {
    u8 inquiry[LAM_INQUIRY_SIZE];
    char name[LAM_CLASS_NAME_SIZE] = {};
    u32 status = 0;
    if (LamGatherPages(LibmpLamContext(), disk, inquiry, &status) != 0 ||
        LamGetClassName(LibmpLamContext(), inquiry, name, &status) != 0)
        return "";
    return name;
}

int PrintNewDevices(const char* className) {
    char** names = nullptr;
    u32 count = 0;
    if (LibmpPrepareSnapshot(0) != 1 || PlatfListNewDevices(&names, &count) != LIBMP_OK)
        return 1;
    for (u32 i = 0; i < count; ++i)
        if (className == nullptr || ClassOf(names[i]).rfind(className, 0) == 0)
            std::printf("%s\n", names[i]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || LibmpInit(LIBMP_INTERFACE_VERSION, 0, ToStdout, 0) != LIBMP_OK)
        return 2;
    std::string verb = argv[1];
    int result = 2;
    if (verb == "mode" && argc == 5) {
        result = SetMode(argv[2], static_cast<u32>(std::atoi(argv[3])), static_cast<u32>(std::atoi(argv[4])));
    } else if (verb == "save") {
        result = LibmpPrepareSnapshot(0) == 1 && LibmpWriteConfig(nullptr) == LIBMP_OK ? 0 : 1;
    } else if (verb == "load") {
        result = LibmpPrepareSnapshot(0) == 1 && LibmpLoadConfig(argc > 2 ? argv[2] : nullptr, 4) == LIBMP_OK ? 0 : 1;
    } else if (verb == "manage" && argc == 3) {
        result = LibmpManageClass(argv[2]) == LIBMP_OK ? 0 : 1;
    } else if (verb == "restore-classes") {
        result = LibmpRestoreClassStates(nullptr, LAM_CLASS_ALL) == LIBMP_OK ? 0 : 1;
    } else if (verb == "state" && argc == 3) {
        result = PrintState(argv[2]);
    } else if (verb == "new-devices" && argc <= 3) {
        result = PrintNewDevices(argc == 3 ? argv[2] : nullptr);
    }
    LibmpTeardown();
    return result;
}
