// The named pass-through calls: records turned to host order in place (only those wholly
// returned), answers that span several exchanges or pages, and the range action's run block.
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"
#include "varx_syscall_support.h"

namespace {

using namespace varx_syscall;

// Copying the bytes instead of casting the pointer makes any offset in a record usable. The value
// is read in host order, so on a little-endian host it matches the expected number only once the
// call has turned the field.
u16 Host16(const u8* p) {
    u16 v;
    std::memcpy(&v, p, 2);
    return v;
}
u32 Host32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
// The responder's byte j of record i (j >= 2).
u8 RecordByte(u32 i, u32 j) { return static_cast<u8>(i + j); }
// Be32Of(8, 4) joins the bytes 12, 13, 14 and 15 into 0x0C0D0E0F. Each byte wraps at 256, and j
// starts at 2 because a record's first two bytes hold its number.
u32 Be32Of(u32 i, u32 j) {
    return (u32)RecordByte(i, j) << 24 | (u32)RecordByte(i, j + 1) << 16 | (u32)RecordByte(i, j + 2) << 8 | RecordByte(i, j + 3);
}

TEST_F(SyscallTest, ANamedCallWithoutAResultSendsNothing) {
    sys_parms p = Parms(0, 0, 1);
    // Each call must refuse the null result before its first exchange; the empty log at the end
    // shows that none reached the array.
    EXPECT_EQ(PSCsysinfo(&new_, nullptr, &p, nullptr, 0), PSC_ERR_NULL);
    EXPECT_EQ(PSCd0status(&new_, &p, nullptr), PSC_ERR_NULL);
    EXPECT_EQ(PSCmetainfo(&new_, &p, nullptr, 0), PSC_ERR_NULL);
    u16 table = 1;
    EXPECT_EQ(PSCsysxlntb(&new_, &p, &table, nullptr), PSC_ERR_NULL);
    EXPECT_TRUE(Log(kNew).empty());
}

// Variant 2 of the device state: a big-endian u16 at the start of a 4-byte field becomes the
// field's value.
TEST_F(SyscallTest, DeviceStateRecordsAreTurnedToHostOrderByVariant) {
    // Two records from entry 7 are numbers 7 and 8, so the second one, at 0x18, is record 8. The
    // call number stays 0 here because the named function supplies its own.
    sys_parms p = Parms(0, 7, 2);
    p.sys_f6_sub_command = 2;
    ASSERT_EQ(PSCdvsstate(&new_, nullptr, &p, result_.get(), 0), SYSC_OK);
    ASSERT_EQ(result_->num_recs, 2u);
    const u8* second = result_->data + 0x18;
    EXPECT_EQ(Host16(second), 8u);
    EXPECT_EQ(Host32(second + 0x04), Be32Of(8, 4));
    // Bytes 16 and 17 make 0x1011. The upper half of the word must be zero: the two bytes that
    // followed on the wire are dropped.
    EXPECT_EQ(Host32(second + 0x08), (u32)RecordByte(8, 8) << 8 | RecordByte(8, 9));
    EXPECT_EQ(Host32(second + 0x0C), (u32)RecordByte(8, 12) << 8 | RecordByte(8, 13));
    EXPECT_EQ(Host16(second + 0x10), (u16)(RecordByte(8, 16) << 8 | RecordByte(8, 17)));
    EXPECT_EQ(second[0x06 + 0x10], RecordByte(8, 0x16)) << "a field not listed stays as received";
}

TEST_F(SyscallTest, SystemInfoConvertsItsFieldsAndClearsTheFourWords) {
    sys_parms p = Parms(0, 0, 1);
    ASSERT_EQ(PSCsysinfo(&new_, nullptr, &p, result_.get(), 1), SYSC_OK);
    const u8* r = result_->data;
    EXPECT_EQ(Host32(r + 0x18), Be32Of(0, 0x18));
    EXPECT_EQ(Host32(r + 0xB0), Be32Of(0, 0xB0));
    EXPECT_EQ(Host32(r + 0x3F8), Be32Of(0, 0x3F8));
    EXPECT_EQ(Host16(r + 0x206), (u16)(RecordByte(0, 0x206) << 8 | RecordByte(0, 0x207)));
    // The responder's pattern is not zero at these offsets (0x24 to 0x27 for the first), so a zero
    // word means the call cleared it.
    for (u32 at : {0x24u, 0x44u, 0x54u, 0x5Cu}) EXPECT_EQ(Host32(r + at), 0u) << at;
    // The byte right after the converted word at 0xB0 keeps its wire value, so the conversion
    // ended with that word.
    EXPECT_EQ(r[0xB4], RecordByte(0, 0xB4));
}

// A reply whose record information claims more records than it brought converts only the
// records wholly inside it.
TEST_F(SyscallTest, ClaimedRecordsBeyondTheAnswerAreNotConverted) {
    // One reply claims 1000 records of 0x400 bytes but brings one. Converting by the claim would
    // run about a megabyte past the answer.
    Quirk(kNew, SIM_SYSC_RECORDS, 0x101, 1, 1000);
    sys_parms p = Parms(0, 0, 1);
    ASSERT_EQ(PSCsysinfo(&new_, nullptr, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->data_length, 0x400);
    for (u32 i = 0x400; i < sizeof result_->data; i++) ASSERT_EQ(result_->data[i], 0) << i;
    // Here 60000 records are claimed and four of 0x200 bytes arrive, so conversion has to stop at
    // byte 0x800.
    Quirk(kNew, SIM_SYSC_RECORDS, 0x119, 1, 60000);
    p = Parms(0, 0, 4);
    p.sys_f6_sub_command = 1;
    ASSERT_EQ(PSCdvhocfig(&new_, nullptr, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->data_length, 4 * 0x200);
    for (u32 i = 4 * 0x200; i < sizeof result_->data; i++) ASSERT_EQ(result_->data[i], 0) << i;
}

TEST_F(SyscallTest, MemoryQueryEndedForSizeStillSucceeds) {
    // 3000 records of 0x10 bytes need 48000 bytes, but the answer ends at 2048 records, or 0x8000
    // bytes. The status is still SYSC_OK, so a caller learns of the cut from order17_rc and
    // num_recs.
    sys_parms p = Parms(0, 0, 3000);
    ASSERT_EQ(PSCmmfquery(&new_, nullptr, &p, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(result_->order17_rc, 0x84);
    EXPECT_EQ(result_->num_recs, 2048u);
    EXPECT_EQ(Host16(result_->data + 5 * 0x10), 5u);
    EXPECT_EQ(Host32(result_->data + 5 * 0x10 + 4), Be32Of(5, 4));
}

// Answers larger than one exchange: format 6 fetches the next part (0x84) under the same chain
// code; the legacy driver goes on into the rest of the caller's extended buffer.
TEST_F(SyscallTest, TooBigAnswersContinueIntoTheExtendedBuffer) {
    constexpr u32 kRecords = 1024, kSize = 0x40;
    for (TulDevice* device : {&new_, &old_}) {
        // The buffer holds exactly 1024 records of 0x40 bytes, 0x10000 in all. It is made anew and
        // zeroed for each device, so records left by the first cannot satisfy the checks for the
        // second.
        std::vector<u8> ext(kRecords * kSize, 0);
        result_->ext_data_buffer = ext.data();
        result_->ext_data_length = static_cast<u32>(ext.size());
        sys_parms p = Parms(0, 0, kRecords);
        p.use_ext_data = 1;
        EXPECT_EQ(PSCdvscnfig(device, nullptr, &p, result_.get(), 0), SYSC_OK);
        EXPECT_EQ(result_->num_recs, kRecords);
        EXPECT_EQ(result_->ext_data_filled, kRecords * kSize);
        for (u32 i = 0; i < kRecords; i++) ASSERT_EQ(Host16(ext.data() + i * kSize), i) << i;
    }
    std::vector<SimSyscallExchange> f6 = Log(kNew);
    ASSERT_EQ(f6.size(), 2u);
    EXPECT_EQ(f6[1].ChainCode, f6[0].ChainCode);
    // The first part brought 512 records, 0x8000 bytes, so the second starts at record 512 and
    // fetches the other half.
    EXPECT_EQ(f6[1].StartEntry, 512u);
    EXPECT_EQ(Log(kOld).size(), 3u);
}

// Metadata comes in pages: variant 0 asks from the records received so far, variant 1 in steps
// of 2048; every record comes once, converted, and a small buffer ends with -8.
TEST_F(SyscallTest, MetadataSpansSeveralPages) {
    constexpr u32 kRecords = 5000;
    const struct {
        u8 Variant;
        u32 Size;
        // The start entry expected of each exchange. Entry 0 is asked for twice, yet its records
        // must be stored once: the totals below stay at 5000.
        std::vector<u32> Starts;
    } cases[] = {{0, 0x10, {0, 0, 2048, 4096}}, {1, 0x08, {0, 0, 2048, 4096}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Variant);
        // The 64 spare bytes belong to the length given to the call, so it is free to write there;
        // the 0xEE after the last record shows that it did not.
        std::vector<u8> ext(kRecords * c.Size + 64, 0xEE);
        result_->ext_data_buffer = ext.data();
        result_->ext_data_length = static_cast<u32>(ext.size());
        sys_parms p = Parms(0, 0, 0);
        p.use_ext_data = 1;
        p.sys_f6_sub_command = c.Variant;
        // The log keeps growing across the cases, so each case counts from here.
        size_t before = Log(kNew).size();
        ASSERT_EQ(PSCmetainfo(&new_, &p, result_.get(), 0), SYSC_OK);
        EXPECT_EQ(result_->num_recs, kRecords);
        EXPECT_EQ(result_->max_record_number, kRecords);
        EXPECT_EQ(result_->ext_data_filled, kRecords * c.Size);
        for (u32 i = 0; i < kRecords; i++) {
            const u8* r = ext.data() + i * c.Size;
            // Variant 0 turns a 16-bit number, variant 1 a 32-bit word with the number in its
            // upper half: record 5 reads as 0x00050708.
            if (c.Variant == 0)
                ASSERT_EQ(Host16(r), i) << i;
            else
                ASSERT_EQ(Host32(r), i << 16 | (u32)RecordByte(i, 2) << 8 | RecordByte(i, 3)) << i;
        }
        EXPECT_EQ(ext[kRecords * c.Size], 0xEE);
        std::vector<SimSyscallExchange> log = Log(kNew);
        ASSERT_EQ(log.size() - before, c.Starts.size());
        EXPECT_EQ(log[before].EntryCount, 0xFFFFu) << "an entry count of 0 asks for all";
        for (size_t i = 0; i < c.Starts.size(); i++) EXPECT_EQ(log[before + i].StartEntry, c.Starts[i]) << i;
    }
    std::vector<u8> small(1000, 0xEE);
    result_->ext_data_buffer = small.data();
    result_->ext_data_length = static_cast<u32>(small.size());
    sys_parms p = Parms(0, 0, 0);
    p.use_ext_data = 1;
    EXPECT_EQ(PSCmetainfo(&new_, &p, result_.get(), 0), SYSC_ERR_TOO_BIG);
    EXPECT_EQ(result_->ext_data_filled, 1000u);
    // 1000 bytes hold 62 whole records of 0x10 and 8 bytes of another. The part record counts as
    // filled bytes but not as a record.
    EXPECT_EQ(result_->num_recs, 1000u / 0x10);
}

TEST_F(SyscallTest, RangeActionSendsItsRunBlockInWireOrder) {
    std::vector<u8> block(TUL_RASUSRES_BLOCK, 0);
    block[0] = 1;
    // The caller's block carries its count at byte 2 and its action at byte 6 in host order. The
    // call has to turn a copy, which is why the block is compared afterwards.
    u16 n = 3, action = 7;
    std::memcpy(block.data() + 2, &n, 2);
    std::memcpy(block.data() + 6, &action, 2);
    std::vector<u8> copy = block;
    sys_parms p{};
    EXPECT_EQ(ASCrasusres(&new_, nullptr, &p, block.data(), 0, result_.get(), 0), SYSC_OK);
    EXPECT_EQ(p.extra_data_length, 24) << "five words of four bytes and four more for an odd count";
    EXPECT_EQ(block, copy) << "the caller's block is left as it was";
    ASSERT_EQ(Log(kNew).size(), 1u);
    EXPECT_EQ(Log(kNew)[0].Syscall, 0x8133);
    n = 2100;  // entries past the 8,200-byte block
    std::memcpy(block.data() + 2, &n, 2);
    EXPECT_EQ(ASCrasusres(&new_, nullptr, &p, block.data(), 0, result_.get(), 0), PSC_ERR_BAD_BLOCK);
    p.use_ext_data = 1;
    // The count is valid again, so this refusal can come only from use_ext_data. The log still
    // holds one exchange: neither bad block was sent.
    n = 3;
    std::memcpy(block.data() + 2, &n, 2);
    EXPECT_EQ(ASCrasusres(&new_, nullptr, &p, block.data(), 0, result_.get(), 0), PSC_ERR_BAD_BLOCK);
    EXPECT_EQ(Log(kNew).size(), 1u);
}

}  // namespace
