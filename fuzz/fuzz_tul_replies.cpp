// The library's system-call code against replies from the input: each READ BUFFER of a call
// takes the next reply of the input (a 2-byte length and its bytes), with the chain code and,
// when the input asks, the format-6 CRCs made right so that the checks behind them are reached.
// Input: the call (1 byte), the microcode level's low byte, option bits, the size of the
// caller's extended buffer (2 bytes), then the replies. The array ends when the input does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

// Next and End bound the part of the input not yet handed out as replies. RequestCrc carries a
// value from a WRITE BUFFER to the READ BUFFER replies that follow it.
struct Script {
    const u8* Next = nullptr;
    const u8* End = nullptr;
    bool FixCrc = false;
    u32 RequestCrc = 0;
} gScript;

// The reply for one READ BUFFER, or false when the input has no more.
bool NextReply(u8* data, u32 room, u32* length) {
    // A single leftover byte cannot hold a length, so it ends the script just as an empty rest
    // does.
    if (gScript.End - gScript.Next < 2) return false;
    u32 n = (u32)gScript.Next[0] << 8 | gScript.Next[1];
    gScript.Next += 2;
    u32 left = static_cast<u32>(gScript.End - gScript.Next);
    // An overlong length is cut, not refused. With a length of 256, 40 bytes left and room for 32,
    // 32 bytes are copied, and the other 8 stay to be read as the next length and reply.
    n = n < left ? n : left;
    n = n < room ? n : room;
    std::memcpy(data, gScript.Next, n);
    gScript.Next += n;
    *length = n;
    return true;
}

// Works on the record that starts 8 bytes into the reply: the request's CRC goes at its offset 8
// and the data's CRC at offset 12. The minimum of 24 bytes keeps both fields inside the reply.
void FixFormat6(u8* reply, u32 length) {
    if (!gScript.FixCrc || length < 24) return;
    u8* r = reply + 8;
    TulPut32(r + 8, gScript.RequestCrc);
    u32 edl = TulGet16(r + 6);
    // The length field counts 8 bytes more than the CRC covers, and the first test keeps the
    // subtraction from wrapping. In a 40-byte reply a field of 24 passes (16 + 16 <= 32) and bytes
    // 24 to 39 are summed; a field of 25 would run past the end, so the input's own CRC stays.
    if (edl > 8 && 16 + edl - 8 <= length - 8) TulPut32(r + 12, TulCrc32(r + 16, edl - 8));
}

}  // namespace

// ---- The operating-system layer the library runs on here ------------------------------------
void* TulOsMalloc(u64 size, u32, u32) { return std::malloc(size != 0 ? size : 1); }
void TulOsFree(void* block) { std::free(block); }
// A fixed clock, and sleeps that return at once, keep real time out of a run.
u64 TulOsTime(void) { return 0; }
u64 TulOsThreadId(void) { return 1; }
int TulOsSleep(u32) { return 0; }
int TulOsUsleep(u64) { return 0; }
int TulOsVprintf(const char*, va_list) { return 0; }
int TulOsPrintf(const char*, ...) { return 0; }
int TulOsHostName(char* buffer) {
    std::strcpy(buffer, "localhost");
    return 0;
}
int TulOsReadCapacity(TulDevice*, u8*) { return -1; }
int corvAquireDeviceLockX(TulDevice*, u32) { return 0; }
int corvReleaseDeviceLock(TulDevice*) { return 0; }
// Steps through 0x8000 to 0x8FFF and wraps. The first code given is 0x8001, and the count carries
// on from one input to the next.
int corvGetChainCode(u16* out) {
    static u16 next = 0x8000;
    *out = next = static_cast<u16>(next == 0x8FFF ? 0x8000 : next + 1);
    return 0;
}

// Plays the array: 0x3B (WRITE BUFFER) takes the request, 0x3C (READ BUFFER) answers from the
// script, and any other command succeeds with no bytes moved.
int kernel_dispatch_io(TulDevice*, TulCdbRequest* request, void* data, TulCdbError* error) {
    const u8* cdb = request->Cdb;
    request->BytesTransferred = 0;
    if (cdb[0] == 0x3B) {
        const u8* q = static_cast<const u8*>(data);
        // The request's CRC lies at offset 16, so 20 bytes must be present before it is read.
        if (request->DataLength >= 8 + 12) gScript.RequestCrc = TulGet32(q + 8 + 8);
        request->BytesTransferred = request->DataLength;
    } else if (cdb[0] == 0x3C) {
        u32 length = 0;
        if (!NextReply(static_cast<u8*>(data), request->DataLength, &length)) return -5;
        u8* reply = static_cast<u8*>(data);
        // The reply echoes the chain code from the command; one too short to hold bytes 4 and 5
        // goes back as it is.
        if (length >= 6) {
            reply[4] = cdb[4];
            reply[5] = cdb[5];
        }
        FixFormat6(reply, length);
        request->BytesTransferred = length;
    }
    error->BytesTransferred = request->BytesTransferred;
    return 0;
}

// ---- The calls ------------------------------------------------------------------------------
namespace {

TulDevice gDevice;

using Call = int (*)(sys_parms*, sys_result*, u8* block);

int Sysinfo(sys_parms* p, sys_result* r, u8*) { return PSCsysinfo(&gDevice, nullptr, p, r, 0); }
int Dvscnfig(sys_parms* p, sys_result* r, u8*) { return PSCdvscnfig(&gDevice, nullptr, p, r, 0); }
int Dvsstate(sys_parms* p, sys_result* r, u8*) { return PSCdvsstate(&gDevice, nullptr, p, r, 0); }
int Rdxlnstt(sys_parms* p, sys_result* r, u8*) { return PSCrdxlnstt(&gDevice, nullptr, p, r, 0); }
int Dvhocfig(sys_parms* p, sys_result* r, u8*) { return PSCdvhocfig(&gDevice, nullptr, p, r, 0); }
int Mmfquery(sys_parms* p, sys_result* r, u8*) { return PSCmmfquery(&gDevice, nullptr, p, r, 0); }
int D0status(sys_parms* p, sys_result* r, u8*) { return PSCd0status(&gDevice, p, r); }
int Metainfo(sys_parms* p, sys_result* r, u8*) { return PSCmetainfo(&gDevice, p, r, 0); }
// The table number goes in by address, from a local copy of parm_c.
int Sysxlntb(sys_parms* p, sys_result* r, u8*) {
    u16 table = p->parm_c;
    return PSCsysxlntb(&gDevice, p, &table, r);
}
int Rasusres(sys_parms* p, sys_result* r, u8* block) { return ASCrasusres(&gDevice, nullptr, p, block, 0, r, 0); }
int ViaInlines(sys_parms* p, sys_result* r, u8*) {
    p->via_inlines = 1;
    p->director = 1;
    return corvSysCall(&gDevice, p, r, 0);
}
int Inline(sys_parms*, sys_result*, u8*) {
    std::vector<char> answer(TUL_INLINES_ANSWER);
    TulInlineRequest request{};
    return tul_inlinef(&gDevice, "R1,F0,1\n", answer.data(), 5, 0, 1, &request, 0);
}
int Background(sys_parms*, sys_result*, u8*) {
    std::vector<u8> answer(TUL_INLINES_ANSWER);
    TulInlineRequest request{};
    tul_inline_str_to_struct("D0,CB\n", &request, nullptr);
    // Set after the parse, which fills the same structure.
    request.timeout = 20;
    u32 length = 0;
    int rc = 0;
    return ASCinlines(&gDevice, &request, answer.data(), &length, nullptr, &rc);
}

// The first input byte picks an entry modulo the table's 13, so 23 runs ViaInlines. Adding or
// moving entries changes which call a saved input reaches.
constexpr Call kCalls[] = {Sysinfo, Dvscnfig, Dvsstate, Rdxlnstt, Dvhocfig, Mmfquery, D0status,
                           Metainfo, Sysxlntb, Rasusres, ViaInlines, Inline, Background};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TUL_init(0, 0, TUL_VERSION, TUL_BANNER);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    if (size < 5) return 0;
    // Option 0x4D, for example, sets FixCrc and use_ext_data, leaves entry_count at 64, and gives
    // sub-command 1, no force_legacy and parm_c 1.
    u8 options = input[2];
    std::memset(&gDevice, 0, sizeof gDevice);
    std::strcpy(gDevice.Name, "fuzz");
    // The device is filled in by hand as already open and identified, because no INQUIRY is run
    // here.
    gDevice.IsOpen = 1;
    gDevice.IsCorv = 1;
    gDevice.InquiryState = TUL_INQUIRY_VALID;
    gDevice.MicrocodeLevel = 0x5600u | input[1];
    gDevice.MicrocodeDate = 0x19990401;
    gDevice.Model = 0x500;
    gScript.Next = input + 5;
    gScript.End = input + size;
    gScript.FixCrc = options & 1;
    sys_parms parms{};
    parms.entry_count = options & 2 ? 0x20000 : 64;
    parms.use_ext_data = options >> 2 & 1;
    parms.sys_f6_sub_command = options >> 3 & 3;
    parms.force_legacy = options >> 5 & 1;
    parms.parm_c = options >> 6;
    std::vector<u8> ext((u32)input[3] << 8 | input[4]);
    std::vector<sys_result> result(1);
    std::memset(result.data(), 0, sizeof(sys_result));
    // A size of zero gives a null buffer, so pointer and length always agree.
    result[0].ext_data_buffer = ext.empty() ? nullptr : ext.data();
    result[0].ext_data_length = static_cast<u32>(ext.size());
    std::vector<u8> block(TUL_RASUSRES_BLOCK, 0);
    // These reuse input bits: the CRC option also picks block[0], and the high byte of the buffer
    // size supplies block[2].
    block[0] = options & 1 ? 3 : 1;
    block[2] = input[3] & 0x7;
    kCalls[input[0] % (sizeof kCalls / sizeof kCalls[0])](&parms, result.data(), block.data());
    return 0;
}
