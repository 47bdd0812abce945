// Mpap's management commands from user mode: any command number, length and buffer, on a machine
// whose dual-controller arrays the hphsx module claims; the multipath command set among them, with
// its configuration-change wait.
#include "fuzz_machine.h"
#include "fuzz_mp_iocmd.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBootMpap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mpap", input, size, FuzzMpWaits);
    return 0;
}
