// The high-end array's system-call responder. A WRITE BUFFER carries a "QEL" request (legacy
// order 17, format 6, or a synchronous inline command of sub-type 7); the array checks it (the
// format-6 CRC, the continuation it handed out), runs the call from a small table of record
// sets and keeps the reply for the READ BUFFER of the same chain code. Records are made up: the
// record numbered i holds i big-endian in its first two bytes and byte (i + j) at offset j; the
// device-state records (0x106) are numbered by device and carry its replication state at byte
// 11, and the range call 0x8133 applies its action to the devices it names once it succeeded.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim_corv_replication.h"
#include "sim_corv_syscall.h"

namespace {

constexpr u32 kMaxAnswer = 0x8000;     // bytes of records in one answer
constexpr u8 kRcTooBig = 0x84;
constexpr u8 kRcBadRequest = 0x83;     // the request's CRC or layout is wrong
constexpr u8 kRcUnknownCall = 0x90;
constexpr u8 kRcBadContinuation = 0x93;
constexpr u8 kRcBadBlock = 0x94;
constexpr u8 kRcBusy = 0x95;
constexpr u8 kRcWait = 0xA0;
constexpr u8 kInlineInProgress = 4;
constexpr u8 kInlineBadTag = 10;
constexpr u32 kSysc = 0x53595343;      // "SYSC": an inline command that carries a system call
constexpr u8 kAnyVariant = 0xFF;
constexpr u32 kStateByte = 11;  // of a device-state record: its replication state

std::atomic<u64> gSequence{0};

struct RecordSet {
    u16 Syscall;
    u8 Variant;  // format-6 sub-command, kAnyVariant for every one
    u32 PerRecord;
    u32 Records;
};

// The calls the array answers with records.
constexpr RecordSet kRecordSets[] = {
    {0x101, kAnyVariant, 0x400, 1},   {0x105, kAnyVariant, 0x40, 1024}, {0x106, 1, 0x10, 64},
    {0x106, 2, 0x18, 64},             {0x106, kAnyVariant, 0x3C, SIM_CORV_DEVICES},   {0x116, kAnyVariant, 0x30, 8},
    {0x119, kAnyVariant, 0x200, 4},   {0x145, kAnyVariant, 0x10, 3000}, {0x162, 0, 0x10, 5000},
    {0x162, 1, 0x08, 5000},           {0x162, kAnyVariant, 0x20, 16},   {0x181, kAnyVariant, 0x20, 16},
};

const RecordSet* FindSet(u16 call, u8 variant) {
    for (const RecordSet& set : kRecordSets)
        if (set.Syscall == call && (set.Variant == variant || set.Variant == kAnyVariant)) return &set;
    return nullptr;
}

// What one call asks.
struct Call {
    u16 Syscall = 0;
    u8 Variant = 0;
    u32 Start = 0;
    u32 Count = 0;
    const u8* Extra = nullptr;
    u32 ExtraLength = 0;
};

// What the array answers: return codes, answer bytes and, for records, their information.
struct Answer {
    u8 Rc = 0;
    u8 SubRc = 0;
    std::vector<u8> Body;
    bool Records = false;
    u32 Count = 0, PerRecord = 0, First = 0, Max = 0;
};

void MakeRecords(const RecordSet& set, u32 first, u32 count, std::vector<u8>* out) {
    for (u32 i = first; i < first + count; i++)
        for (u32 j = 0; j < set.PerRecord; j++)
            out->push_back(j == 0 ? (u8)(i >> 8) : j == 1 ? (u8)i : (u8)(i + j));
}

u8 BackgroundFlag(SimCorvSyscallState* state) {
    for (auto it = state->Quirks.begin(); it != state->Quirks.end(); ++it)
        if (it->Kind == SIM_SYSC_RUNNING) {
            if (it->Count != SIM_NONE && --it->Count == 0) state->Quirks.erase(it);
            return 1;
        }
    return 0;
}

// The run block of a range action: format 1 or 3, a count and the entries it says.
u8 CheckRunBlock(const Call& call) {
    if (call.ExtraLength < 8) return kRcBadBlock;
    u32 format = call.Extra[0], n = ScsiGet16(call.Extra + 2);
    u32 need = format == 3 ? (n + 1) * 8 : (n + 2) * 4 + (n % 2 ? 4 : 0);
    return call.ExtraLength == need ? 0 : kRcBadBlock;
}

// The action and, for a block of format 1, the runs of device numbers of a well-formed range call.
void LogRuns(const Call& call, SimSyscallExchange* log) {
    if (call.Syscall != 0x8133 || CheckRunBlock(call) != 0) return;
    log->Action = ScsiGet16(call.Extra + 6);
    if (call.Extra[0] != 1) return;
    for (u32 i = 0, n = ScsiGet16(call.Extra + 2); i < n; i++)
        log->Runs.emplace_back((u16)ScsiGet16(call.Extra + 8 + 4 * i), (u16)ScsiGet16(call.Extra + 10 + 4 * i));
}

void RunCall(SimCorvSyscallState* state, const Call& call, u32 answerRoom, Answer* answer) {
    if (call.Syscall == 0x8133) {
        answer->Rc = CheckRunBlock(call);
        return;
    }
    if (call.Syscall == 0x161) {
        // The state of a background inline command: its tag and whether it still runs.
        answer->Records = true;
        answer->Count = answer->Max = 1;
        answer->PerRecord = 0x20;
        answer->Body.assign(0x20, 0);
        ScsiPut16(answer->Body.data(), call.Start);
        answer->Body[16] = BackgroundFlag(state);
        return;
    }
    const RecordSet* set = FindSet(call.Syscall, call.Variant);
    if (set == nullptr) {
        answer->Rc = kRcUnknownCall;
        return;
    }
    u32 first = call.Start < set->Records ? call.Start : set->Records;
    u32 count = set->Records - first;
    if (call.Count != 0 && call.Count < count) count = call.Count;
    if (count * set->PerRecord > answerRoom) {
        count = answerRoom / set->PerRecord;
        answer->Rc = kRcTooBig;
    }
    answer->Records = true;
    answer->Count = count;
    answer->PerRecord = set->PerRecord;
    answer->First = first;
    answer->Max = set->Records;
    MakeRecords(*set, first, count, &answer->Body);
    if (call.Syscall == 0x106 && set->Variant == kAnyVariant && state->Array != nullptr)
        for (u32 i = 0; i < count; i++)
            answer->Body[i * set->PerRecord + kStateByte] = SimCorvDeviceState(state->Array, first + i);
}

// The first quirk of the kind for the call, used once; false when none applies.
bool TakeQuirk(SimCorvSyscallState* state, u16 call, u32 kind, SimSyscallQuirk* out) {
    for (auto it = state->Quirks.begin(); it != state->Quirks.end(); ++it) {
        if (it->Kind != kind || (it->Syscall != 0 && it->Syscall != call)) continue;
        *out = *it;
        if (it->Count != SIM_NONE && --it->Count == 0) state->Quirks.erase(it);
        return true;
    }
    return false;
}

void PutQel(std::vector<u8>* reply, u16 chain) {
    std::memcpy(reply->data(), "QEL", 3);
    (*reply)[3] = 4;
    ScsiPut16(reply->data() + 4, chain);
    ScsiPut16(reply->data() + 6, (u32)reply->size() - 8);
}

u32 Crc32(const u8* data, size_t length) {
    u32 crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc ^= data[i];
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc;
}

// ---- Legacy order 17 -------------------------------------------------------------------------
std::vector<u8> LegacyReply(SimCorvSyscallState* state, u16 chain, const Call& call, Answer* answer) {
    SimSyscallQuirk q;
    if (TakeQuirk(state, call.Syscall, SIM_SYSC_BUSY, &q)) {
        answer->Rc = kRcBusy;
    } else if (answer->Rc == 0) {
        // A scripted return code comes with the answer the call would have had.
        RunCall(state, call, kMaxAnswer - 16, answer);
        if (TakeQuirk(state, call.Syscall, SIM_SYSC_RC, &q)) answer->Rc = (u8)q.Value;
    }
    std::vector<u8> body;
    if (answer->Records) {
        body.assign(16, 0);
        ScsiPut16(body.data(), answer->Count);
        ScsiPut16(body.data() + 2, answer->PerRecord);
        ScsiPut16(body.data() + 4, answer->First);
        ScsiPut16(body.data() + 6, answer->Max);
    }
    body.insert(body.end(), answer->Body.begin(), answer->Body.end());
    u32 full = (u32)body.size(), sent = full;
    bool cut = TakeQuirk(state, call.Syscall, SIM_SYSC_CUT, &q) && q.Value < full;
    if (cut) sent = q.Value;
    u32 slot = sent < 4 ? 4 : sent;
    std::vector<u8> reply(16 + slot + 4, 0);
    ScsiPut16(reply.data() + 6, sent + 12);
    reply[8] = 0x17;
    reply[9] = answer->Rc;
    ScsiPut16(reply.data() + 10, call.Syscall);
    reply[12] = 0x03;
    ScsiPut16(reply.data() + 14, full);
    if (sent != 0) std::memcpy(reply.data() + 16 + (slot - sent), body.data(), sent);
    u8 sum = 0;
    for (u32 i = 0; i < sent; i++) sum = (u8)(sum + body[i]);
    if (TakeQuirk(state, call.Syscall, SIM_SYSC_BAD_CHECKSUM, &q)) sum = (u8)(sum + 1);
    if (sent != 0) reply[16 + sent + 3] = sum;
    PutQel(&reply, chain);
    ScsiPut16(reply.data() + 6, sent + 12);
    if (cut) reply[0] = 0x85;
    return reply;
}

// ---- Format 6 --------------------------------------------------------------------------------
std::vector<u8> Format6Reply(u16 chain, u32 inboundCrc, u8 sub, const Answer& answer) {
    u32 blocks = answer.Records ? 1 : 0;
    u32 edl = 16 + 16 * blocks + (u32)answer.Body.size();
    std::vector<u8> reply(8 + 8 + edl, 0);
    u8* r = reply.data() + 8;
    r[1] = answer.Rc;
    r[2] = answer.SubRc;
    r[3] = 6;
    ScsiPut16(r + 6, edl);
    ScsiPut32(r + 8, inboundCrc);
    r[16] = sub;
    ScsiPut32(r + 20, blocks);
    if (answer.Records) {
        ScsiPut32(r + 24, answer.Count);
        ScsiPut32(r + 28, answer.PerRecord);
        ScsiPut32(r + 32, answer.First);
        ScsiPut32(r + 36, answer.Max);
    }
    if (!answer.Body.empty()) std::memcpy(r + 24 + 16 * blocks, answer.Body.data(), answer.Body.size());
    ScsiPut32(r + 12, Crc32(r + 16, edl - 8));
    PutQel(&reply, chain);
    return reply;
}

void Put32(std::vector<u8>* out, u32 value) {
    u8 b[4];
    ScsiPut32(b, value);
    out->insert(out->end(), b, b + 4);
}

// The answer of a system call carried in an inline command: "<<__", the format, the length,
// the record fields, the records and a trailer naming the call, its return code and "__<<".
void CarriedAnswer(const Call& call, const Answer& inner, bool wide, std::vector<u8>* out) {
    u32 data = (u32)inner.Body.size() + (wide ? 16 : 0);
    size_t at = out->size();
    out->resize(at + 24, 0);
    u8* m = out->data() + at;
    std::memcpy(m, "<<__", 4);
    m[4] = wide ? 6 : 3;
    ScsiPut16(m + 6, data);
    ScsiPut16(m + 8, inner.Count);
    ScsiPut16(m + 10, inner.PerRecord);
    ScsiPut16(m + 12, inner.First);
    ScsiPut16(m + 14, inner.Max);
    if (!wide) out->resize(at + 8);  // the legacy answer brings its own record header
    out->insert(out->end(), inner.Body.begin(), inner.Body.end());
    std::vector<u8> trailer(16, 0);
    ScsiPut16(trailer.data() + 2, call.Syscall);
    trailer[7] = inner.Rc;
    std::memcpy(trailer.data() + 12, "__<<", 4);
    out->insert(out->end(), trailer.begin(), trailer.end());
}

// An inline command: its code and words 1 to 21. A carried system call runs here; 0xD0 starts
// in the background and answers its tag; any other answers a line of text.
void RunInline(SimCorvSyscallState* state, u8 command, const u32* words, u32 wordCount, u8 sub, bool wide,
               Answer* answer) {
    auto word = [&](u32 n) { return n >= 1 && n <= wordCount ? words[n - 1] : 0u; };
    if ((command == 0x8D || command == 0x8C) && word(3) == kSysc) {
        Call inner;
        inner.Syscall = (u16)word(4);
        inner.Start = word(6);
        inner.Count = word(7);
        Answer carried;
        RunCall(state, inner, kMaxAnswer - 64, &carried);
        if (!wide && carried.Records) {
            std::vector<u8> header(16, 0);
            ScsiPut16(header.data(), carried.Count);
            ScsiPut16(header.data() + 2, carried.PerRecord);
            ScsiPut16(header.data() + 4, carried.First);
            ScsiPut16(header.data() + 6, carried.Max);
            carried.Body.insert(carried.Body.begin(), header.begin(), header.end());
        }
        CarriedAnswer(inner, carried, wide, &answer->Body);
        return;
    }
    if (command == 0xD0 && sub == 2) {
        state->BackgroundTag = (u16)state->NextTag++;
        answer->Body = {(u8)(state->BackgroundTag >> 8), (u8)state->BackgroundTag, 'V', 0};
        return;
    }
    char text[32];
    int n = std::snprintf(text, sizeof text, "INLINE %02X DONE", command);
    answer->Body.assign(text, text + n);
}

std::vector<u8> Format6(SimCorvSyscallState* state, u16 chain, const u8* h, u32 length, SimSyscallExchange* log) {
    Answer answer;
    u32 edl = ScsiGet16(h + 6);
    u32 requestCrc = ScsiGet32(h + 8);
    u8 sub = h[16];
    Call call;
    call.Syscall = (u16)ScsiGet16(h + 4);
    call.Variant = sub;
    call.Start = ScsiGet32(h + 72);
    call.Count = ScsiGet32(h + 76);
    call.Extra = h + 104;
    call.ExtraLength = edl >= 96 ? edl - 96 : 0;
    u32 flags = ScsiGet32(h + 20);
    log->ChainCode = chain;
    log->Format = 6;
    log->Syscall = call.Syscall;
    log->StartEntry = call.Start;
    log->EntryCount = call.Count;
    log->Flags = flags;
    SimSyscallQuirk q;
    if (edl < 96 || 8 + edl > length || Crc32(h + 12, edl - 4) != requestCrc) {
        answer.Rc = kRcBadRequest;
    } else if (TakeQuirk(state, call.Syscall, SIM_SYSC_BAD_PARAM_HEADER, &q)) {
        std::vector<u8> reply(16, 0);
        reply[8] = 1;
        PutQel(&reply, chain);
        log->Rc = 1;
        return reply;
    } else if (flags & 0x08) {
        // A continuation must bring back what the wait handed out on this chain code.
        auto cookie = state->Cookies.find(chain);
        if (cookie == state->Cookies.end() || call.ExtraLength < 8 || ScsiGet32(call.Extra + 4) != cookie->second)
            answer.Rc = kRcBadContinuation;
        else
            state->Cookies.erase(cookie);
    }
    if (answer.Rc == 0 && TakeQuirk(state, call.Syscall, SIM_SYSC_BUSY, &q)) {
        answer.Rc = kRcBusy;
    } else if (answer.Rc == 0 && TakeQuirk(state, call.Syscall, SIM_SYSC_WAIT, &q)) {
        answer.Rc = kRcWait;
        u32 cookie = 0xC0DE0000u | (state->NextTag++ & 0xFFFF);
        state->Cookies[chain] = cookie;
        Put32(&answer.Body, q.Value);
        Put32(&answer.Body, cookie);
    } else if (answer.Rc == 0 && TakeQuirk(state, call.Syscall, SIM_SYSC_RC, &q)) {
        answer.Rc = (u8)q.Value;
    } else if (answer.Rc == 0 && call.Syscall == 0x8145) {
        u32 words[21] = {};
        u32 count = call.ExtraLength >= 12 ? (call.ExtraLength - 12) / 4 : 0;
        if (count > 21) count = 21;
        for (u32 i = 0; i < count; i++) words[i] = ScsiGet32(call.Extra + 12 + 4 * i);
        u8 command = call.ExtraLength >= 12 ? call.Extra[11] : 0;
        RunInline(state, command, words, count, sub, true, &answer);
        answer.Body.push_back(0);  // the inline return code word
        answer.Body.push_back(0);
    } else if (answer.Rc == 0) {
        RunCall(state, call, kMaxAnswer, &answer);
    }
    log->Rc = answer.Rc;
    if (edl >= 96 && 8 + edl <= length) LogRuns(call, log);
    if (answer.Records && TakeQuirk(state, call.Syscall, SIM_SYSC_RECORDS, &q)) answer.Count = q.Value;
    std::vector<u8> reply = Format6Reply(chain, requestCrc, sub, answer);
    if (TakeQuirk(state, call.Syscall, SIM_SYSC_BAD_CRC, &q)) reply[8 + 12] ^= 0x5A;
    return reply;
}

// ---- Synchronous inline commands -------------------------------------------------------------
std::vector<u8> SyncInline(SimCorvSyscallState* state, u16 chain, const u8* q, SimSyscallExchange* log) {
    u8 mode = q[11];
    u32 tag = ScsiGet32(q + 16);
    u8 command = (u8)ScsiGet32(q + 24);
    u32 words[12];
    for (int i = 0; i < 12; i++) words[i] = ScsiGet32(q + 28 + 4 * i);
    log->ChainCode = chain;
    log->Format = 7;
    log->Syscall = command;
    log->Mode = mode;
    log->Tag = tag;
    Answer answer;
    SimSyscallQuirk quirk;
    if (mode == 2 && tag != state->InlineTag) {
        answer.Rc = kInlineBadTag;
    } else if (TakeQuirk(state, command, SIM_SYSC_IN_PROGRESS, &quirk)) {
        if (mode != 2) state->InlineTag = 0x01610000u | (state->NextTag++ & 0xFFFF);
        answer.Rc = kInlineInProgress;
    } else if (TakeQuirk(state, command, SIM_SYSC_RC, &quirk)) {
        answer.Rc = (u8)quirk.Value;
    } else {
        RunInline(state, command, words, 12, 0, false, &answer);
        state->InlineTag = 0;
    }
    log->Rc = answer.Rc;
    std::vector<u8> reply(88 + answer.Body.size(), 0);
    reply[3] = 4;
    ScsiPut16(reply.data() + 4, chain);
    reply[8] = 0x17;
    reply[9] = answer.Rc;
    ScsiPut32(reply.data() + 16, answer.Rc == kInlineInProgress ? state->InlineTag : tag);
    ScsiPut16(reply.data() + 22, TakeQuirk(state, command, SIM_SYSC_TEXT_LENGTH, &quirk) ? quirk.Value
                                                                                       : (u32)answer.Body.size());
    ScsiPut32(reply.data() + 24, command);
    if (!answer.Body.empty()) std::memcpy(reply.data() + 88, answer.Body.data(), answer.Body.size());
    return reply;
}

}  // namespace

int SimCorvSyscallWrite(SimCmd* cmd, SimCorvSyscallState* state) {
    const u8* d = cmd->Data;
    u32 n = cmd->DataLength;
    if (cmd->Cdb[2] != 0x5D || d == nullptr || n < 24 || std::memcmp(d, "QEL", 3) != 0 || d[3] != 4) return 0;
    u16 chain = (u16)ScsiGet16(cmd->Cdb + 4);
    state->Array = cmd->Lun->Array;
    SimSyscallExchange log;
    std::vector<u8> reply;
    u32 length = 8 + ScsiGet16(d + 6);
    if (length > n || ScsiGet16(d + 4) != chain || d[8] != 0x17 || d[9] != 0xCE) {
        log.ChainCode = chain;
        log.Rc = kRcBadRequest;
        Answer bad;
        bad.Rc = kRcBadRequest;
        Call none;
        reply = LegacyReply(state, chain, none, &bad);
    } else if (d[10] == 7 && length >= 80) {
        reply = SyncInline(state, chain, d, &log);
    } else if (d[10] == 3 && d[11] == 6 && length >= 8 + 104) {
        reply = Format6(state, chain, d + 8, length - 8, &log);
    } else {
        Call call;
        call.Syscall = (u16)ScsiGet16(d + 12);
        call.Start = ScsiGet16(d + 18);
        call.Count = ScsiGet16(d + 20);
        u32 extra = d[16] & 0x08 ? ScsiGet16(d + 22) : 0;
        call.Extra = d + length - extra;
        call.ExtraLength = extra <= length - 24 ? extra : 0;
        Answer answer;
        reply = LegacyReply(state, chain, call, &answer);
        log.ChainCode = chain;
        log.Format = 4;
        log.Syscall = call.Syscall;
        log.StartEntry = call.Start;
        log.EntryCount = call.Count;
        log.Flags = d[16];
        log.Rc = answer.Rc;
        LogRuns(call, &log);
    }
    // A range call changes the devices only once the array took it.
    if (log.Syscall == 0x8133 && log.Rc == 0) SimCorvApplyRuns(state->Array, log.Action, log.Runs);
    log.Initiator = (u32)(cmd->Nexus >> 32);
    log.Port = cmd->Port->Index;
    log.Sequence = ++gSequence;
    state->Log.push_back(std::move(log));
    state->Answers[chain] = std::move(reply);
    SimGood(cmd, n);
    return 1;
}

int SimCorvSyscallRead(SimCmd* cmd, SimCorvSyscallState* state) {
    if (cmd->Cdb[2] != 0x1C) return 0;
    auto it = state->Answers.find((u16)ScsiGet16(cmd->Cdb + 4));
    if (it == state->Answers.end()) return 0;
    std::vector<u8> reply = std::move(it->second);
    state->Answers.erase(it);
    SimReturnData(cmd, reply.data(), (u32)reply.size(), ScsiGet32(cmd->Cdb + 5) & 0xFFFFFF);
    return 1;
}
