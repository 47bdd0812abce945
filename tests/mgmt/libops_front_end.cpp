// A small management front end over the library, for the tests that run it as a process beside
// vyrehost: it starts the library as such a program does, carries out one verb, prints what the
// library said, and exits with 0 on success.
//   libops_front_end mode EXT POLICY PRIORITY   the first volume's policy and priority
//   libops_front_end save                       snapshot and "torvcli.custom"
//   libops_front_end load [FILE]                the saved configuration applied
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libmp_restore.h"
#include "mp_iocmd.h"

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
    }
    LibmpTeardown();
    return result;
}
