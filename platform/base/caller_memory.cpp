// The copy routines for addresses inside command records. A kernel caller's address is this
// process's memory; a user caller's is in another address space, reached only through what the
// thread's carrier (the control channel) installed, so a bad address is a failed copy, never a
// fault here.
#include <cstring>

#include "torv_host.h"
#include "torv_iocmd.h"

namespace {

thread_local const TorvCallerMemory* tCallerMemory = nullptr;

bool CopyAllowed(u64 address, u32 length) {
    return length <= VYRE_CALLER_COPY_MAX && address != 0 && address + length >= address;
}

}  // namespace

const TorvCallerMemory* TorvCallerMemoryInstall(const TorvCallerMemory* memory) {
    const TorvCallerMemory* previous = tCallerMemory;
    tCallerMemory = memory;
    return previous;
}

u32 VyreCopyFromCaller(void* to, u64 address, u32 length) {
    if (length == 0)
        return VYRE_OK;
    if (!CopyAllowed(address, length))
        return VYRE_COPYIN_FAILED;
    if (VyreIocmdOrigin() == VYRE_ORIGIN_KERNEL) {
        std::memcpy(to, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), length);
        return VYRE_OK;
    }
    const TorvCallerMemory* caller = tCallerMemory;
    if (caller == nullptr || caller->Read(caller->Context, address, to, length) != 0)
        return VYRE_COPYIN_FAILED;
    return VYRE_OK;
}

u32 VyreCopyToCaller(u64 address, const void* from, u32 length) {
    if (length == 0)
        return VYRE_OK;
    if (!CopyAllowed(address, length))
        return VYRE_COPYOUT_FAILED;
    if (VyreIocmdOrigin() == VYRE_ORIGIN_KERNEL) {
        std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), from, length);
        return VYRE_OK;
    }
    const TorvCallerMemory* caller = tCallerMemory;
    if (caller == nullptr || caller->Write(caller->Context, address, from, length) != 0)
        return VYRE_COPYOUT_FAILED;
    return VYRE_OK;
}
