/*
 * Keeps an error code for each thread, hands out blocks from the C heap and records debugger text
 * in one process-wide list. Writers, the snapshot and the clear all take the list's mutex, so
 * threads may use it at the same time.
 */
#include "win32/win_base.h"

#include <cstdlib>
#include <deque>
#include <mutex>

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

struct DebugOutput {
    std::mutex Mutex;
    std::deque<std::string> Lines;
};

DebugOutput& TheDebugOutput()
{
    // Built on first use, so it is ready even for calls made during static initialisation.
    static DebugOutput output;
    return output;
}

}  // namespace

DWORD GetLastError(void)
{
    return t_lastError;
}

void SetLastError(DWORD error)
{
    t_lastError = error;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes)
{
    if ((flags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // A zero-byte request still gives a block of its own, as on Windows.
    SIZE_T size = bytes != 0 ? bytes : 1;
    void* block = (flags & LMEM_ZEROINIT) != 0 ? std::calloc(1, size) : std::malloc(size);
    if (block == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return block;
}

HLOCAL LocalFree(HLOCAL block)
{
    std::free(block);
    return nullptr;
}

void OutputDebugStringA(LPCSTR text)
{
    DebugOutput& output = TheDebugOutput();
    std::lock_guard<std::mutex> guard(output.Mutex);
    output.Lines.emplace_back(text != nullptr ? text : "");
    // Each call adds one line, so removing one restores the limit: at 4097 lines the oldest goes.
    if (output.Lines.size() > TORV_DEBUG_OUTPUT_KEPT)
        output.Lines.pop_front();
}

std::vector<std::string> TorvDebugOutputSnapshot(void)
{
    DebugOutput& output = TheDebugOutput();
    std::lock_guard<std::mutex> guard(output.Mutex);
    return std::vector<std::string>(output.Lines.begin(), output.Lines.end());
}

void TorvDebugOutputClear(void)
{
    DebugOutput& output = TheDebugOutput();
    std::lock_guard<std::mutex> guard(output.Mutex);
    output.Lines.clear();
}
