// Mpaa's management commands from user mode, the array-module and excluded-device commands among
// them: any command number, length and buffer, on a machine whose arrays every module claims.
#include "fuzz_machine.h"
#include "fuzz_mp_iocmd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBootLam();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mpaa", input, size, FuzzMpWaits);
    return 0;
}
