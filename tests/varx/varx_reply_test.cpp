// Replies the array sends are outside data: every length and count they state is trusted only
// within the bytes received and the room of where they go. Hostile replies end with clean
// negative codes (the sanitizer builds run these too).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "tulsysc.h"

namespace {

// Format6 writes this at offset 8 of the reply header and PostProcess hands the same value to the
// decoder, so the two agree in every reply Format6 builds.
constexpr u32 kCrc = 0x12345678;

// A format-6 reply: the "QEL" header, the reply header with its CRCs, the optional blocks and the
// answer; `edl` overrides the stated extra length (0: the true one).
std::vector<u8> Format6(const std::vector<u8>& answer, u32 flags = 1, std::vector<u32> info = {1, 16, 0, 1}, u8 rc = 0,
                        u32 edl = 0, u32 size = 0) {
    // Flag bits 0 and 1 each add a 16-byte block. When both are set, bit 1's block comes first,
    // which moves the record information from offset 24 to 40.
    u32 blocks = (flags & 1) + (flags >> 1 & 1);
    // The extra length counts from offset 8 of the reply header. A 16-byte answer with one block
    // gives 16 + 16 + 16 = 48, and the whole frame is 16 bytes longer, 64.
    u32 trueEdl = 16 + 16 * blocks + static_cast<u32>(answer.size());
    // The frame is built at full length even when `size` is smaller, so the writes below stay
    // inside it; the cut comes last.
    std::vector<u8> reply(std::max<u32>(size, 16 + trueEdl), 0);
    u8* r = reply.data() + 8;
    std::memcpy(reply.data(), "QEL", 3);
    reply[3] = 4;
    r[1] = rc;
    r[3] = 6;
    TulPut16(r + 6, edl != 0 ? edl : trueEdl);
    TulPut32(r + 8, kCrc);
    TulPut32(r + 20, flags);
    for (size_t i = 0; i < info.size() && (flags & 1); i++) TulPut32(r + (flags & 2 ? 40 : 24) + 4 * i, info[i]);
    if (!answer.empty()) std::memcpy(r + 24 + 16 * blocks, answer.data(), answer.size());
    // The CRC starts at offset 16, past the two CRC words, so it covers the stated length less 8.
    // It must be computed after the flags, blocks and answer are in place. `edl` has to be 0 or at
    // least 8, because the subtraction is unsigned.
    u32 covered = (edl != 0 ? edl : trueEdl) - 8;
    // A stated length beyond the buffer, such as 0xFFFF, gets no CRC, since summing it would read
    // past the vector.
    if (16 + covered <= reply.size() - 8) TulPut32(r + 12, TulCrc32(r + 16, covered));
    if (size != 0) reply.resize(size);  // a frame cut short
    return reply;
}

struct Decoded {
    int Status;
    std::unique_ptr<sys_result> Result = std::make_unique<sys_result>();
};

// `received` is separate from the vector's size so that a test can claim fewer or more bytes than
// exist. With `ext` set, `extBuffer` must not be null, and it must outlive the use of the result,
// which keeps a pointer into it.
Decoded PostProcess(const std::vector<u8>& reply, u32 received, bool ext = false, std::vector<u8>* extBuffer = nullptr) {
    Decoded d;
    std::memset(d.Result.get(), 0, sizeof *d.Result);
    sys_parms p{};
    p.syscall = 0x105;
    p.entry_count = 1;
    u32 offset = 0, length = 0;
    if (ext) {
        p.use_ext_data = 1;
        d.Result->ext_data_buffer = extBuffer->data();
        d.Result->ext_data_length = static_cast<u32>(extBuffer->size());
        d.Status = format6_PostProcessExtData(nullptr, &p, reply.data(), received, d.Result.get(), kCrc, &offset, &length);
    } else {
        d.Status = format6_PostProcess(nullptr, &p, reply.data(), received, d.Result.get(), kCrc, &offset, &length);
    }
    return d;
}

TEST(HostileReply, Format6LengthsPastTheReplyOrTheResult) {
    std::vector<u8> sixteen(16, 0xAB);
    std::vector<u8> good = Format6(sixteen);
    Decoded ok = PostProcess(good, static_cast<u32>(good.size()));
    ASSERT_EQ(ok.Status, SYSC_OK);
    EXPECT_EQ(ok.Result->data_length, 16);
    EXPECT_EQ(ok.Result->num_recs, 1u);
    // Twelve bytes end before the stated length, which sits at byte 14 of the frame.
    EXPECT_EQ(PostProcess(good, 12).Status, SYSC_ERR_FORMAT) << "a truncated frame";
    EXPECT_EQ(PostProcess(good, static_cast<u32>(good.size()) - 1).Status, SYSC_ERR_FORMAT) << "one byte short";
    // This frame has no valid CRC either, so a format error instead of a check error means the
    // length is judged first.
    std::vector<u8> oversize = Format6(sixteen, 1, {1, 16, 0, 1}, 0, 0xFFFF);
    EXPECT_EQ(PostProcess(oversize, static_cast<u32>(oversize.size())).Status, SYSC_ERR_FORMAT);
    // Two blocks need a length of 48 but 20 is stated. The CRC is correct for those 20, so the
    // refusal has to come from the blocks.
    std::vector<u8> shortBlocks = Format6({}, 3, {1, 16, 0, 1}, 0, 20, 64);
    EXPECT_EQ(PostProcess(shortBlocks, 64).Status, SYSC_ERR_FORMAT) << "optional blocks past the stated length";
    // The whole 0x8100-byte reply is an answer larger than the result's data.
    std::vector<u8> big(TUL_FORMAT6_REPLY - 8 - 40, 1);
    // The 48 bytes ahead of the answer are the 8-byte "QEL" header, 24 of reply header and one
    // block, so the frame fills the reply buffer exactly. Its lengths and CRC agree; what fails is
    // the room in the result.
    std::vector<u8> huge = Format6(big);
    ASSERT_EQ(huge.size(), TUL_FORMAT6_REPLY);
    EXPECT_EQ(PostProcess(huge, TUL_FORMAT6_REPLY).Status, SYSC_ERR_FORMAT);
    EXPECT_EQ(PostProcess(huge, TUL_FORMAT6_REPLY + 100).Status, SYSC_ERR_FORMAT) << "received is capped by the buffer";
}

TEST(HostileReply, Format6CrcAndFormatChecks) {
    std::vector<u8> reply = Format6(std::vector<u8>(16, 1));
    // Offset 30 lies in the record information, inside the CRC's range, and no length changes, so
    // the CRC alone can catch it.
    reply[8 + 30] ^= 1;
    EXPECT_EQ(PostProcess(reply, static_cast<u32>(reply.size())).Status, SYSC_ERR_CHECK);
    // A length of 8 leaves nothing for the CRC to cover, and the frame ends before the flags word.
    std::vector<u8> noCrc = Format6({}, 0, {}, 0, 8, 24);
    EXPECT_EQ(PostProcess(noCrc, 24).Status, SYSC_OK) << "8 bytes or less carry no CRC";
    std::vector<u8> wrongFormat = Format6({});
    // The format byte lies ahead of the CRC's range, so the CRC still matches and the format check
    // itself is tested.
    wrongFormat[8 + 3] = 5;
    EXPECT_EQ(PostProcess(wrongFormat, static_cast<u32>(wrongFormat.size())).Status, SYSC_ERR_FORMAT);
    // This answer has neither the "QEL" mark nor format 6, so it must be recognised before those
    // are checked; otherwise it would end as a format error.
    std::vector<u8> badParam(16, 0);
    badParam[8] = 1;
    EXPECT_EQ(PostProcess(badParam, 16).Status, SYSCALL_BAD_BUFF_PARAM_HEADER);
    EXPECT_EQ(PostProcess(Format6({}, 1, {1, 16, 0, 1}, 0x97), 48).Status, SYSC_ERR_BLOCKED);
}

TEST(HostileReply, Format6AnswerLargerThanTheExtendedBufferWritesNothing) {
    std::vector<u8> ext(100, 0xEE);
    // All 200 bytes arrived intact, so the 100-byte buffer is the sole obstacle. The answer is
    // refused whole: no first part is copied and no record is counted.
    std::vector<u8> reply = Format6(std::vector<u8>(200, 1), 1, {1, 200, 0, 1});
    Decoded d = PostProcess(reply, static_cast<u32>(reply.size()), true, &ext);
    EXPECT_EQ(d.Status, SYSC_ERR_TOO_BIG);
    EXPECT_EQ(d.Result->ext_data_filled, 0u);
    EXPECT_EQ(d.Result->num_recs, 0u);
    for (u8 byte : ext) ASSERT_EQ(byte, 0xEE);
}

// Answers under 4 bytes sit at the end of a 4-byte slot: with n = 2 they occupy bytes 18 and 19.
// The stated length is n + 12, and the checksum is the low byte of the answer's sum, 0x78 for 0xAB
// and 0xCD. `answer` must hold at least n bytes.
std::vector<u8> Legacy(u32 n, const std::vector<u8>& answer, u32 stated = 0) {
    u32 slot = n < 4 ? 4 : n;
    std::vector<u8> reply(16 + slot + 4, 0);
    std::memcpy(reply.data(), "QEL", 3);
    reply[3] = 4;
    TulPut16(reply.data() + 6, (stated != 0 ? stated : n) + 12);
    reply[8] = 0x17;
    TulPut16(reply.data() + 10, 0x105);
    TulPut16(reply.data() + 14, n);
    std::memcpy(reply.data() + 16 + (slot - n), answer.data(), n);
    u32 sum = 0;
    for (u8 b : answer) sum += b;
    reply[16 + n + 3] = static_cast<u8>(sum);
    return reply;
}

TEST(HostileReply, LegacyAnswersInsideTheBytesReceived) {
    sys_parms p{};
    p.syscall = 0x105;
    auto result = std::make_unique<sys_result>();
    std::vector<u8> small = Legacy(2, {0xAB, 0xCD});
    ASSERT_EQ(corvLegacyCopyAnswer(&p, small.data(), static_cast<u32>(small.size()), SYSCALL_MAX_XFER_LEN, result.get()),
              SYSC_OK);
    EXPECT_EQ(result->data_length, 2);
    EXPECT_EQ(result->data[0], 0xAB) << "a short answer is taken from the end of its slot";
    EXPECT_EQ(result->data[1], 0xCD);
    // The header states 0xFFFC bytes while its own count says 8 and 28 bytes arrived.
    std::vector<u8> lying = Legacy(8, std::vector<u8>(8, 1), 0xFFF0);
    EXPECT_EQ(corvLegacyCopyAnswer(&p, lying.data(), static_cast<u32>(lying.size()), SYSCALL_MAX_XFER_LEN, result.get()),
              SYSC_ERR_FORMAT);
    std::vector<u8> reply = Legacy(8, std::vector<u8>(8, 1));
    // Twenty bytes hold the 16-byte header and half of the 8-byte answer.
    EXPECT_EQ(corvLegacyCopyAnswer(&p, reply.data(), 20, SYSCALL_MAX_XFER_LEN, result.get()), SYSC_ERR_FORMAT)
        << "a truncated frame";
    // The echoed call number starts at byte 10, so it no longer matches 0x105. The same reply then
    // passes for call 0x14B.
    reply[10] = 0x77;
    EXPECT_EQ(corvLegacyCheckHeader(&p, 0, reply.data()), SYSC_ERR_HEADER);
    p.syscall = 0x14B;
    EXPECT_EQ(corvLegacyCheckHeader(&p, 0, reply.data()), SYSC_OK) << "call 0x14B takes any echoed call";
}

// An inline answer: "<<__", the format, the length, the record fields, data and a trailer.
std::vector<u8> Carried(u32 stated, u32 data, u32 total) {
    // `stated` counts from behind the length field: 16 bytes of record fields plus the data,
    // without the trailer. The trailer is written only if all 16 bytes fit in `total`, so a short
    // total gives an answer without its end mark.
    std::vector<u8> answer(total, 0);
    std::memcpy(answer.data() + 8, "<<__", 4);
    answer[8 + 4] = 6;
    TulPut16(answer.data() + 8 + 6, stated);
    u8* trailer = answer.data() + 8 + 24 + data;
    if (trailer + 16 <= answer.data() + total) {
        TulPut16(trailer + 2, 0x105);
        std::memcpy(trailer + 12, "__<<", 4);
    }
    return answer;
}

TEST(HostileReply, InlineAnswersInsideTheirLength) {
    TulDevice device{};
    device.MicrocodeLevel = 0x5669;
    sys_parms p{};
    p.syscall = 0x105;
    auto result = std::make_unique<sys_result>();
    std::vector<u8> good = Carried(16 + 32, 32, 8 + 24 + 32 + 16);
    EXPECT_EQ(corvParseInlinesAnswer(&device, &p, good.data(), static_cast<u32>(good.size()), result.get()), SYSC_OK);
    EXPECT_EQ(result->data_length, 32);
    const struct {
        // In order: a length past the answer, 4000 bytes of data claimed in an 80-byte answer, a
        // trailer cut 8 bytes short, and a length too small for the 16 bytes of record fields.
        u32 Stated, Data, Total;
    } hostile[] = {{0xFFFF, 32, 80}, {16 + 4000, 4000, 80}, {16 + 32, 32, 8 + 24 + 32 + 8}, {8, 0, 64}};
    for (const auto& h : hostile) {
        std::vector<u8> answer = Carried(h.Stated, h.Data, h.Total);
        EXPECT_EQ(corvParseInlinesAnswer(&device, &p, answer.data(), h.Total, result.get()), SYSC_ERR_INLINE_CORRUPT)
            << h.Stated << "/" << h.Total;
    }
    std::vector<u8> bare(12, 0);
    std::memcpy(bare.data() + 8, "<<__", 4);
    EXPECT_EQ(corvParseInlinesAnswer(&device, &p, bare.data(), 12, result.get()), SYSC_ERR_INLINE_CORRUPT)
        << "a marker with nothing after it";
    // A failed inline carries its trailer directly at byte 8, which puts the end mark at 20 and
    // the return code at 15. With 16 bytes given, the mark is out of reach and the general failure
    // is reported instead of the code.
    std::vector<u8> failed(32, 0);
    std::memcpy(failed.data() + 20, "__<<", 4);
    failed[15] = 0x90;
    EXPECT_EQ(corvInlinesFailureCode(failed.data(), 32, result.get()), SYSC_ERR_RC);
    EXPECT_EQ(result->order17_rc, 0x90);
    EXPECT_EQ(corvInlinesFailureCode(failed.data(), 16, result.get()), SYSC_ERR_INLINE_FAILED);
}

}  // namespace

namespace {

// Builds a request on construction and keeps what the call returned. The buffer has room for the
// header and 96 bytes of data, so `length` must not exceed 96.
struct Request {
    u8 Header[TUL_FORMAT6_HEADER + 96] = {};
    u32 Flags = 0, Crc = 0;
    int Status;
    Request(sys_parms* p, const u8* data = nullptr, u32 length = 0) {
        Status = format6_PrepareSyscallHeader(nullptr, p, Header, length, data, 0, nullptr, &Flags, &Crc);
    }
};

TEST(Format6Request, ALengthAndCrcWithoutData) {
    sys_parms p{};
    p.syscall = 0x128;
    p.start_entry = 4;
    p.parm_a = 1;
    p.parm_b32 = 0x11223344;
    Request r(&p);
    ASSERT_EQ(r.Status, SYSC_OK);
    EXPECT_EQ(TulGet16(r.Header + 6), 96);
    // The length counts from offset 8. The request's CRC starts right behind its own word at 12,
    // so it covers 4 bytes less: 92 of 96.
    EXPECT_EQ(TulGet32(r.Header + 8), TulCrc32(r.Header + 12, 92));
    EXPECT_EQ(r.Crc, TulGet32(r.Header + 8));
    EXPECT_EQ(TulGet32(r.Header + 20), 0x10u);
    EXPECT_EQ(TulGet32(r.Header + 72), 20u) << "call 0x128 asks 16 entries further";
    EXPECT_EQ(TulGet32(r.Header + 80), 0u) << "the wide parameters replace all four";
    EXPECT_EQ(TulGet32(r.Header + 84), 0x11223344u);
}

TEST(Format6Request, RecordSizeWords) {
    u8 aux[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const struct {
        u16 Call;
        // For the first three calls the count is the auxiliary length. For 0x815E that length is
        // ignored: the count is 1, or 2 in the row that has both sub-command 1 and a modifier.
        u16 AuxLength;
        u8 AuxValid, Sub, Modifier;
        u8 Count;
        u16 Word1, Word2;
    } cases[] = {
        {0x8148, 3, 0, 0, 0, 3, 0x60, 0x20}, {0x8152, 7, 0, 0, 0, 7, 0x6000, 0x2000}, {0x8150, 8, 0, 0, 0, 8, 0, 0},
        {0x815E, 0, 1, 1, 1, 2, 0x18, 0},    {0x815E, 0, 1, 1, 0, 1, 4, 2},           {0x815E, 2, 0, 7, 0, 1, 0x8, 0},
        {0x815E, 0, 1, 5, 1, 1, 2, 0},
    };
    for (const auto& c : cases) {
        sys_parms p{};
        p.syscall = c.Call;
        p.aux_parms_length = c.AuxLength;
        p.aux_parms = aux;
        p.aux_byte_valid = c.AuxValid;
        p.aux_byte = 0x77;
        p.sys_f6_sub_command = c.Sub;
        p.rec_modifier = c.Modifier;
        // Set in every row, so a count of 1 shows that the byte is left out unless rec_modifier
        // and the sub-command call for it.
        p.rec_modifier_byte = 0x99;
        Request r(&p);
        EXPECT_EQ(r.Header[57], c.Count) << c.Call << "/" << int(c.Sub);
        EXPECT_EQ(TulGet16(r.Header + 60), c.Word1) << c.Call << "/" << int(c.Sub);
        EXPECT_EQ(TulGet16(r.Header + 62), c.Word2) << c.Call << "/" << int(c.Sub);
    }
    sys_parms p{};
    p.syscall = 0x815E;
    p.aux_byte_valid = 1;
    p.aux_byte = 0x77;
    p.sys_f6_sub_command = 1;
    p.rec_modifier = 1;
    p.rec_modifier_byte = 0x99;
    Request r(&p);
    EXPECT_EQ(r.Header[64], 0x77);
    EXPECT_EQ(r.Header[65], 0x99) << "the modifier byte follows";
}

// An inline command that carries call 0x14E or 0x150 is sent without sub-command 1.
TEST(Format6Request, AnInlineCarryingAWideCallDropsItsSubCommand) {
    u8 extra[96] = {};
    std::memcpy(extra + 20, "SYSC", 4);
    // The carried call's number follows the "SYSC" mark, and it decides here, not the outer call
    // 0x8145.
    TulPut32(extra + 24, 0x14E);
    sys_parms p{};
    p.syscall = 0x8145;
    p.sys_f6_sub_command = 1;
    p.f6_flag_bits = 2;
    p.f6_byte_13 = 5;
    Request r(&p, extra, sizeof extra);
    EXPECT_EQ(r.Header[16], 0);
    EXPECT_EQ(r.Header[18], 0);
    EXPECT_EQ(r.Header[19], 0);
    // The sub-command is cleared in the caller's parameters too, so it has to be set again before
    // the second request. The flag bits stay in place, as that request's byte 18 shows.
    EXPECT_EQ(p.sys_f6_sub_command, 0);
    EXPECT_EQ(TulGet16(r.Header + 6), 96 + 96);
    EXPECT_EQ(std::memcmp(r.Header + TUL_FORMAT6_HEADER + 20, "SYSC", 4), 0);
    TulPut32(extra + 24, 0x14F);
    p.sys_f6_sub_command = 1;
    Request other(&p, extra, sizeof extra);
    EXPECT_EQ(other.Header[16], 1);
    EXPECT_EQ(other.Header[18], 2);
}

}  // namespace
