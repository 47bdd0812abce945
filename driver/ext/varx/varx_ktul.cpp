// The KTUL system-call commands: each runs one named pass-through call of the library on an open
// device and reports the call's return code in its buffer's result word.
#include "tulsysc.h"
#include "varx.h"
#include "varx_ktul.h"

// Runs the system-call half of the command set, after VarxIocmd has answered the init, open and
// close commands itself. VarxIocmd first asks KtulBufferSize for the record size, refuses a
// shorter buffer, checks that the device is open and its path is not being removed, and only then
// calls KtulIocmd, which relies on those checks and casts the buffer unchecked. Commands that
// share one record and one call signature are rows of a table that both functions search; the
// other three have their own runner and their own case in each switch.
#define KTUL_TRACE(...)                                        \
    do {                                                       \
        if (VarxLogMask & VARX_LOG_KTUL)                       \
            TorvLogMessage(VYRE_LOG_TRACE, __VA_ARGS__);       \
    } while (0)

namespace {

using PscCall = int (*)(TulDevice*, void*, sys_parms*, sys_result*, int);

// Ties a command number to its call and to the name its traces print. Call must fit PscCall,
// because RunPsc passes the same five arguments to each row.
struct PscCommand {
    u32 Command;
    const char* Name;
    PscCall Call;
};

// A row added here is sized and dispatched without touching either switch, provided its buffer is
// a KtulIocPsc. Row order does not matter, but command numbers must stay unique, since the
// dispatch loop runs each match.
constexpr PscCommand kPscCommands[] = {
    {KTUL_IOC_PSCSYSINFO, "PSCSYSINFO", PSCsysinfo},   {KTUL_IOC_PSCDVSCNFIG, "PSCDVSCNFIG", PSCdvscnfig},
    {KTUL_IOC_PSCDVSSTATE, "PSCDVSSTATE", PSCdvsstate}, {KTUL_IOC_PSCRDXLNSTT, "PSCRDXLNSTT", PSCrdxlnstt},
    {KTUL_IOC_PSCDVHOCFIG, "PSCDVHOCFIG", PSCdvhocfig}, {KTUL_IOC_PSCMMFQUERY, "PSCMMFQUERY", PSCmmfquery},
};

void RunPsc(const PscCommand& command, KtulIocPsc* b) {
    KTUL_TRACE("KTUL_IOC_%s (0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x)\n", command.Name, 0u,
               KtulLow32(b->Device), 0u, KtulLow32(b->Unread), 0u, KtulLow32(b->Parms), 0u, KtulLow32(b->Result), b->Debug);
    // Result points to the caller's sys_result, while Result32 is the return code stored in the
    // record itself.
    b->Result32 = command.Call(static_cast<TulDevice*>(b->Device), b->Unread, static_cast<sys_parms*>(b->Parms),
                               static_cast<sys_result*>(b->Result), static_cast<int>(b->Debug));
    KTUL_TRACE("0x%08x = KTUL_IOC_%s ()\n", static_cast<u32>(b->Result32), command.Name);
}

void RunMetaInfo(KtulIocMetaInfo* b) {
    KTUL_TRACE("KTUL_IOC_PSCMETAINFO (0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x)\n", 0u, KtulLow32(b->Device), 0u,
               KtulLow32(b->Parms), 0u, KtulLow32(b->Result), static_cast<u32>(b->Unread));
    // The call gets all 64 bits of Unread; the trace above shows only the low 32.
    b->Result32 = PSCmetainfo(static_cast<TulDevice*>(b->Device), static_cast<sys_parms*>(b->Parms),
                              static_cast<sys_result*>(b->Result), b->Unread);
    KTUL_TRACE("0x%08x = KTUL_IOC_PSCMETAINFO ()\n", static_cast<u32>(b->Result32));
}

void RunSysXlnTb(KtulIocSysXlnTb* b) {
    KTUL_TRACE("KTUL_IOC_PSCSYSXLNTB (0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x)\n", 0u, KtulLow32(b->Device), 0u,
               KtulLow32(b->Parms), 0u, KtulLow32(b->Table), 0u, KtulLow32(b->Result), static_cast<u32>(b->Unread));
    // Unread is traced but not handed to this call, unlike in RunMetaInfo.
    b->Result32 = PSCsysxlntb(static_cast<TulDevice*>(b->Device), static_cast<sys_parms*>(b->Parms), b->Table,
                              static_cast<sys_result*>(b->Result));
    KTUL_TRACE("0x%08x = KTUL_IOC_PSCSYSXLNTB ()\n", static_cast<u32>(b->Result32));
}

void RunRasUsRes(KtulIocAscRasUsRes* b) {
    KTUL_TRACE("KTUL_IOC_ASCRASUSRES (0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x%08x, 0x%08x, 0x%08x%08x, 0x%08x)\n", 0u,
               KtulLow32(b->Device), 0u, KtulLow32(b->Unread8), 0u, KtulLow32(b->Parms), 0u, KtulLow32(b->RunBlock), b->Unread32, 0u,
               KtulLow32(b->Result), b->Debug);
    b->Result32 = ASCrasusres(static_cast<TulDevice*>(b->Device), b->Unread8, static_cast<sys_parms*>(b->Parms),
                              b->RunBlock, b->Unread32, static_cast<sys_result*>(b->Result), static_cast<int>(b->Debug));
    KTUL_TRACE("0x%08x = KTUL_IOC_ASCRASUSRES ()\n", static_cast<u32>(b->Result32));
}

}  // namespace

u32 KtulIocmd(u32 command, void* data, u32 /*length*/) {
    KTUL_TRACE("KtulIocmd: cmd = %d pData = %x\n", command, KtulLow32(data));
    u32 status = 0;
    switch (command) {
    case KTUL_IOC_PSCMETAINFO: RunMetaInfo(static_cast<KtulIocMetaInfo*>(data)); break;
    case KTUL_IOC_PSCSYSXLNTB: RunSysXlnTb(static_cast<KtulIocSysXlnTb*>(data)); break;
    case KTUL_IOC_ASCRASUSRES: RunRasUsRes(static_cast<KtulIocAscRasUsRes*>(data)); break;
    // Unsupported stands unless a row matches: 104 runs PSCsysinfo and gives 0, 105 leaves 0x1011.
    // A call that fails still gives 0 here, so its failure shows only in Result32.
    default:
        status = KTUL_STATUS_UNSUPPORTED;
        for (const PscCommand& psc : kPscCommands)
            if (psc.Command == command) {
                RunPsc(psc, static_cast<KtulIocPsc*>(data));
                status = 0;
            }
        break;
    }
    KTUL_TRACE("KtulIocmd: ktulStatus = %d", static_cast<int>(status));
    return status;
}

u32 KtulBufferSize(u32 command) {
    switch (command) {
    case KTUL_IOC_INIT: return sizeof(KtulIocInit);
    case KTUL_IOC_OPEN_DEVICE:
    case KTUL_IOC_CLOSE_DEVICE: return sizeof(KtulIocDevice);
    case KTUL_IOC_PSCMETAINFO: return sizeof(KtulIocMetaInfo);
    case KTUL_IOC_PSCSYSXLNTB: return sizeof(KtulIocSysXlnTb);
    case KTUL_IOC_ASCRASUSRES: return sizeof(KtulIocAscRasUsRes);
    default:
        for (const PscCommand& psc : kPscCommands)
            if (psc.Command == command) return sizeof(KtulIocPsc);
        // Zero makes VarxIocmd refuse the command before it reads the buffer, as happens for
        // KTUL_IOC_DEVLOCK, which has a number but no record.
        return 0;
    }
}
