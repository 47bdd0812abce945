// Mp's management commands from user mode: any command number, length and buffer.
#include "fuzz_machine.h"
#include "fuzz_mp_iocmd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mp", input, size, FuzzMpWaits);
    return 0;
}
