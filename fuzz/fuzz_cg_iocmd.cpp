// The consistency-group extension's management commands from user mode: any command number,
// length and buffer, on a machine where Cg layers over Varx and Mp.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBootCg();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Cg", input, size, nullptr);
    return 0;
}
