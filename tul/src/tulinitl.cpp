// The library's frame: its context, start-up and shut-down, and its trace routine.
#include <cstdio>
#include <cstring>

#include "tul_os.h"

namespace {

struct TulContext {
    void* Stream;   // always NULL here
    u32 Verbosity;
    u8 Reserved[92];
};
static_assert(sizeof(TulContext) == 104);

TulContext* Context = nullptr;
i32 Indentation = 0;

constexpr u32 kLineLength = 2048;
constexpr i32 kMaxIndentation = 20;

}  // namespace

int TulStarted(void) { return Context != nullptr; }

u32 TulDebugEnabled(void) { return Context != nullptr ? Context->Verbosity : 0; }

void TulSetDebugBits(u32 bits) {
    if (Context != nullptr)
        __atomic_fetch_or(&Context->Verbosity, bits, __ATOMIC_RELAXED);
}

int TUL_init(u64 /*unused1*/, u64 /*unused2*/, u32 clientVersion, const char* clientBanner) {
    if (Context != nullptr)
        return TUL_ALREADY_STARTED;
    auto* context = static_cast<TulContext*>(TulOsMalloc(sizeof(TulContext), 3, 0));
    if (context == nullptr)
        return TUL_ERR_NOT_OPEN;
    // The option text of this build is "NULL": no verbosity until a caller passes a debug flag.
    context->Verbosity = 0;
    Context = context;
    Indentation = 0;
    int result = (clientVersion >> 16) == (TUL_VERSION >> 16) ? TUL_OK : TUL_ERR_VERSION;
    if (result != TUL_OK)
        TulTrace(TUL_MODE_ERROR | 1, "Incompatible runtime/compiletime TUL versions", __FILE__, __LINE__);
    if (TulDebugEnabled() != 0) {
        char host[16];
        TulOsHostName(host);
        TulOsPrintf("This is a normal TUL library");
        TulOsPrintf(" TUL rev:  user=0x%08x  tul=0x%08x", clientVersion, TUL_VERSION);
        TulOsPrintf("User linked with library: %s", clientBanner != nullptr ? clientBanner : "");
        TulOsPrintf("TUL library: %s %s", TUL_BANNER, TUL_BUILD_TAG);
        TulOsPrintf("Running on: 0x%08x %s %s %s %s %s", 0, host, "", "", "", "");
    }
    return result;
}

int TUL_exit(u64 /*unused*/) {
    if (TulDebugEnabled() != 0) {
        TulOsPrintf("Enter: TUL_exit");
        TulOsPrintf("Leave: TUL_exit, Return Value: %d\n", 0);
    }
    return 0;
}

void TulFreeContext(void) {
    if (Context != nullptr)
        TulOsFree(Context);
    Context = nullptr;
}

int TulTrace(u32 mode, const char* text, const char* file, int value) {
    if (Context == nullptr)
        return TUL_ERR_NOT_STARTED;
    u32 verbosity = Context->Verbosity;
    if ((verbosity & 0xFFFF) == 0)
        return 0;
    if ((mode & TUL_DBG_LEVEL) == 0)
        mode |= 1;
    if ((mode & 0xFFFF0) == 0)
        mode |= 0xFFFF0;
    bool forced = (mode & 0xC00000) != 0;
    bool shared = (verbosity & TUL_DBG_LEVEL) != 0 && (verbosity & mode & 0xFFF0) != 0 &&
                  (mode & TUL_DBG_LEVEL) <= (verbosity & TUL_DBG_LEVEL);
    if (!forced && !shared)
        return 0;
    bool enter = (mode & 0x2000000) != 0, leave = (mode & 0x4000000) != 0;
    if ((enter || leave) && !(verbosity & TUL_DBG_FT))
        return 0;
    if (leave && Indentation > 0)
        Indentation--;
    i32 depth = verbosity & TUL_DBG_FT ? (Indentation < kMaxIndentation ? Indentation : kMaxIndentation) : 0;
    auto* line = static_cast<char*>(TulOsMalloc(kLineLength, 1, 0));
    if (line == nullptr)
        return TUL_ERR_NO_MEMORY;
    int at = std::snprintf(line, kLineLength, "%*s%s%s%s%s%s", 2 * depth, "", mode & 0x1000000 ? "Debug: " : "",
                           mode & 0x800000 ? "Error: " : "", enter ? "Enter: " : "", leave ? "Leave: " : "",
                           text != nullptr ? text : "");
    if (at > 0 && (u32)at < kLineLength) {
        if (leave)
            std::snprintf(line + at, kLineLength - at, ", Return Value: %d", value);
        else if (mode & 0x400000)
            std::snprintf(line + at, kLineLength - at, " File:%s Line:%d", file != nullptr ? file : "", value);
    }
    if (verbosity & TUL_DBG_PID)
        TulOsPrintf("<%llu> %s", static_cast<unsigned long long>(TulOsThreadId()), line);
    else
        TulOsPrintf("%s", line);
    TulOsFree(line);
    if (enter)
        Indentation++;
    return 0;
}
