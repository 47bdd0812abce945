// Mp's management commands from user mode: any command number, length and buffer.
#include "fuzz_machine.h"
#include "mp_iocmd.h"

// The configuration-change wait blocks by design until a change or command 42 comes.
static bool MpWaits(u32 command, u32 length) { return command == MP_IOCMD_WAIT_CONFIG_CHANGE && length == 0; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzRunIocmd("Mp", input, size, MpWaits);
    return 0;
}
