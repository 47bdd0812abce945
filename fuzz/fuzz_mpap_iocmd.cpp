// Mpap's management commands from user mode: any command number, length and buffer, on a machine
// whose dual-controller arrays the hphsx module claims.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBootMpap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mpap", input, size, nullptr);
    return 0;
}
