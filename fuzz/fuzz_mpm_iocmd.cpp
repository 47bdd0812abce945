// Mpm's management commands from user mode, its own array and path commands among them: any
// command number, length and buffer, on the default network whose midrange arrays it claims.
#include "fuzz_machine.h"
#include "fuzz_mp_iocmd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBootMpm();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mpm", input, size, FuzzMpWaits);
    return 0;
}
