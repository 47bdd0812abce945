// The base's own management commands (extension name "vyre") from user mode: any command
// number, length and buffer.
#include "fuzz_machine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("vyre", input, size, nullptr);
    return 0;
}
