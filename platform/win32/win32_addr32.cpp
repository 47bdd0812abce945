// Staging of buffers at addresses a 32-bit caller could give: MAP_32BIT places the mapping in
// the first 2 GiB, so its address fits the 32-bit fields of the records that cross to the host.
#include <cstring>

#include <sys/mman.h>

#include "win32/win32_io.h"

int TorvAddr32Stage(TorvAddr32Buffer* buffer, void* caller, u32 length) {
    buffer->Caller = caller;
    buffer->Low = nullptr;
    buffer->Length = 0;
    if (caller == nullptr || length == 0)
        return 0;
    void* low = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (low == MAP_FAILED)
        return -1;
    std::memcpy(low, caller, length);
    buffer->Low = low;
    buffer->Length = length;
    return 0;
}

u32 TorvAddr32(const TorvAddr32Buffer* buffer) {
    return static_cast<u32>(reinterpret_cast<uintptr_t>(buffer->Low));
}

void TorvAddr32Release(TorvAddr32Buffer* buffer, int copyBack) {
    if (buffer->Low == nullptr)
        return;
    if (copyBack)
        std::memcpy(buffer->Caller, buffer->Low, buffer->Length);
    ::munmap(buffer->Low, buffer->Length);
    buffer->Low = nullptr;
    buffer->Length = 0;
}
