// Varx's KTUL commands from user mode: any command number, length and buffer. Their buffers hold
// kernel pointers, so every one must be refused before the driver reads any of it, and the buffer
// must come back as it was sent.
#include <cstdio>
#include <cstdlib>

#include "fuzz_machine.h"
#include "varx_ktul.h"
#include "vyre_types.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    u32 command;
    std::vector<u8> data;
    if (!FuzzReadIocmd(input, size, &command, &data))
        return 0;
    std::vector<u8> sent = data;
    u32 status = FuzzUserIocmd("Varx", command, &data);
    if (status != KTUL_STATUS_UNSUPPORTED || data != sent) {
        std::fprintf(stderr, "a user program's command %u reached Varx: status 0x%x\n", command, status);
        std::abort();
    }
    FuzzMachineSettle();
    return 0;
}
