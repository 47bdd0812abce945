// The named pass-through system calls: each sets its call number, runs the exchange and turns the
// big-endian fields of the records it got into host order in place. Only records wholly inside
// the bytes returned and the buffer that holds them are converted.
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

// Describes record layouts as tables of offsets and kinds and applies them to the results of
// system calls. A query's status goes through Converts, RecordsOf or InData locates the records,
// and Records::Convert walks them down to ConvertField, which overwrites the bytes. Since this
// happens in place, each field must be converted once per result. PSCmetainfo gathers pages from
// PSCmetainfo_2, which has already converted them. ASCrasusres works the other way: it puts a
// host-order block into big-endian form on a private copy before sending.
enum : u8 {
    U16 = 2,     // big-endian u16 to host
    U32 = 4,     // big-endian u32 to host
    ZERO32 = 5,  // u32 set to 0
    WIDEN16 = 6, // the big-endian u16 at the start of a 4-byte field becomes the field's u32 value
};

// One entry of a layout table: the byte offset inside the record and one of the kinds above.
struct Field {
    u16 Offset;
    u8 Kind;
};

u32 FieldSize(u8 kind) { return kind == U16 ? 2 : 4; }

// Values are written back with memcpy because a field may lie at any alignment. The caller has
// checked that the field fits in the record.
void ConvertField(u8* record, const Field& f) {
    u8* p = record + f.Offset;
    switch (f.Kind) {
    case U16: {
        u16 v = TulGet16(p);
        std::memcpy(p, &v, 2);
        break;
    }
    case U32: {
        u32 v = TulGet32(p);
        std::memcpy(p, &v, 4);
        break;
    }
    case ZERO32: std::memset(p, 0, 4); break;
    // Bytes 12 34 xx xx become the u32 value 0x1234; the last two bytes are lost.
    case WIDEN16: {
        u32 v = TulGet16(p);
        std::memcpy(p, &v, 4);
        break;
    }
    default: break;
    }
}

template <size_t N>
void ConvertRecord(u8* record, u32 size, const Field (&fields)[N]) {
    // Fields that do not fit are skipped, so one table serves records of different lengths: a U32
    // at 0x3F8 is converted only if the record has at least 0x3FC bytes.
    for (const Field& f : fields)
        if (f.Offset + FieldSize(f.Kind) <= size) ConvertField(record, f);
}

// Where a call's records are and how many bytes of them came back.
struct Records {
    // Base is borrowed from the result, so a Records value must not outlive the buffer it points
    // to.
    u8* Base;
    u32 Bytes;
    u32 Count;
    u32 Size;

    // The records wholly inside the returned bytes.
    u32 Whole() const {
        // A size of 0 would divide by zero below; it and a missing buffer count as no records.
        if (Size == 0 || Base == nullptr) return 0;
        // The stated count is limited by what arrived: 100 bytes of 32-byte records with a count
        // of 5 give 3.
        u32 fit = Bytes / Size;
        return Count < fit ? Count : fit;
    }
    template <size_t N>
    void Convert(const Field (&fields)[N]) const {
        for (u32 i = 0, n = Whole(); i < n; i++) ConvertRecord(Base + i * Size, Size, fields);
    }
};

// Finds the records in the caller's external buffer if one was asked for and supplied, otherwise
// in the result's own data. With low16, the count and size are taken from the low halves of their
// fields, so 0x00010005 reads as 5.
Records RecordsOf(const sys_parms* parms, sys_result* result, bool low16) {
    bool ext = parms->use_ext_data == 1 && result->ext_data_buffer != nullptr;
    Records r;
    r.Base = ext ? static_cast<u8*>(result->ext_data_buffer) : result->data;
    // The smaller of the bytes filled and the buffer's length, so a filled count above the length
    // cannot lead past the buffer.
    r.Bytes = ext ? (result->ext_data_filled < result->ext_data_length ? result->ext_data_filled : result->ext_data_length)
                  : result->data_length;
    r.Count = low16 ? result->num_recs & 0xFFFF : result->num_recs;
    r.Size = low16 ? result->bytes_per_rec & 0xFFFF : result->bytes_per_rec;
    return r;
}

// For calls whose records lie in the result itself; the byte count is capped at the size of that
// array.
Records InData(sys_result* result) {
    u32 bytes = result->data_length < sizeof result->data ? result->data_length : (u32)sizeof result->data;
    return {result->data, bytes, result->num_recs, result->bytes_per_rec};
}

// SYSC_ERR_TOO_BIG still comes with records, so they are converted as for success. With any other
// status the callers leave the data alone.
bool Converts(int status) { return status == SYSC_OK || status == SYSC_ERR_TOO_BIG; }

// The common frame of the calls that take a separate debug flag.
int RunQuery(TulDevice* device, sys_parms* parms, sys_result* result, int debug, u16 call) {
    if (debug) TulSetDebugBits(TUL_DBG_SYS);
    // Callers touch parms and result again only after Converts accepts the status, so PSC_ERR_NULL
    // must stay different from the two statuses it accepts.
    if (parms == nullptr || result == nullptr) return PSC_ERR_NULL;
    // The call number is stored in the caller's own parms and stays there after the return.
    parms->syscall = call;
    return corvComplexSysCall(device, parms, result, debug);
}

// The ZERO32 entries at the end clear their fields instead of converting them, so callers read 0
// there whatever was returned.
constexpr Field kSysinfo[] = {
    {0x16, U16}, {0x60, U16}, {0x200, U16}, {0x202, U16}, {0x204, U16}, {0x206, U16}, {0x18, U32},
    {0x7C, U32}, {0x80, U32}, {0x84, U32}, {0x88, U32}, {0x8C, U32}, {0x90, U32}, {0x94, U32},
    {0x98, U32}, {0x9C, U32}, {0xA0, U32}, {0xA4, U32}, {0xA8, U32}, {0xAC, U32}, {0xB0, U32},
    {0x130, U32}, {0x3C8, U32}, {0x3F0, U32}, {0x3F4, U32}, {0x3F8, U32},
    {0x24, ZERO32}, {0x44, ZERO32}, {0x54, ZERO32}, {0x5C, ZERO32},
};
constexpr Field kDvscnfig[] = {{0x00, U16}, {0x14, U16}, {0x18, U16}, {0x1C, U16}, {0x08, U32}};
// Kept apart from kDvscnfig because it applies only above level 0x66. The two tables share no
// offset, so using both converts no field twice.
constexpr Field kDvscnfigLater[] = {{0x22, U16}, {0x28, U16}, {0x2E, U16}, {0x34, U16}, {0x3A, U16}, {0x3C, U16}};
// The three dvsstate layouts belong to sub-commands 2, 1 and the rest. They put different kinds at
// the same offsets, so the sub-command must pick exactly one of them.
constexpr Field kDvsstate2[] = {{0x00, U16}, {0x10, U16}, {0x14, U16}, {0x04, U32}, {0x08, WIDEN16}, {0x0C, WIDEN16}};
constexpr Field kDvsstate1[] = {{0x00, U16}, {0x02, U16}, {0x08, U16}, {0x0A, U16},
                                {0x0C, U16}, {0x0E, U16}, {0x04, U32}};
constexpr Field kDvsstateOther[] = {{0x00, U16}, {0x02, U16}, {0x10, U32}, {0x14, U32}, {0x18, U32}, {0x1C, U32},
                                    {0x20, U32}, {0x24, U32}, {0x28, U32}, {0x2C, U32}, {0x30, U32}, {0x38, U32}};
constexpr Field kRdxlnstt[] = {{0x00, U16}, {0x10, U16}, {0x18, U16}, {0x20, U16}, {0x28, U16}};
constexpr Field kDvhocfigEntry[] = {{0x02, U16}, {0x04, U16}};
constexpr Field kMmfquery[] = {{0x00, U16}, {0x02, U16}, {0x0E, U16}, {0x04, U32}, {0x08, U32}};
constexpr Field kD0status[] = {{0x00, U16}, {0x0C, U16}, {0x12, U16}, {0x04, U32}, {0x08, U32}, {0x14, U32}};
constexpr Field kMetainfo0[] = {{0x00, U16}, {0x02, U16}};
constexpr Field kMetainfo1[] = {{0x00, U32}, {0x04, U32}};
constexpr Field kXlntb1[] = {{0x0C, U32}, {0x10, U16}, {0x12, U16}};
constexpr Field kXlntb345[] = {{0x10, U16}};
constexpr Field kXlntb6[] = {{0x0C, U32}, {0x18, U32}, {0x16, U16}};

constexpr u32 kHostEntry = 16;
constexpr u32 kHostEntries = 32;

// Variant 0: up to 32 entries of 16 bytes per record, ending at the first with a zero id.
void ConvertHostEntries(const Records& r) {
    for (u32 i = 0, n = r.Whole(); i < n; i++) {
        u8* record = r.Base + i * r.Size;
        // Entries must also lie wholly inside the record: a 40-byte record has room for 2, not for
        // 32.
        for (u32 e = 0; e < kHostEntries && (e + 1) * kHostEntry <= r.Size; e++) {
            u8* entry = record + e * kHostEntry;
            // Tested before the conversion, which is harmless because zero reads the same in
            // either byte order. Entries after this one stay unconverted.
            if (TulGet16(entry + 2) == 0) break;
            constexpr Field fields[] = {{0x00, U16}, {0x02, U16}};
            ConvertRecord(entry, kHostEntry, fields);
            // With the low bit clear, the other bits of the byte are cleared as well.
            if (!(entry[0x0C] & 1)) entry[0x0C] = 0;
        }
    }
}

}  // namespace

int PSCsysinfo(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x101);
    if (Converts(status)) RecordsOf(parms, result, true).Convert(kSysinfo);
    return status;
}

int PSCdvscnfig(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x105);
    if (!Converts(status)) return status;
    Records r = RecordsOf(parms, result, true);
    r.Convert(kDvscnfig);
    // This second pass over the same records touches only fields the first table left alone.
    if (TulLevelLow(device) > 0x66) r.Convert(kDvscnfigLater);
    return status;
}

int PSCdvsstate(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x106);
    if (!Converts(status)) return status;
    Records r = RecordsOf(parms, result, true);
    if (parms->sys_f6_sub_command == 2)
        r.Convert(kDvsstate2);
    else if (parms->sys_f6_sub_command == 1)
        r.Convert(kDvsstate1);
    else
        r.Convert(kDvsstateOther);
    return status;
}

int PSCrdxlnstt(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x116);
    // Records of other sub-commands are returned as they came.
    if (Converts(status) && parms->sys_f6_sub_command == 1) RecordsOf(parms, result, false).Convert(kRdxlnstt);
    return status;
}

int PSCdvhocfig(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x119);
    if (!Converts(status)) return status;
    Records r = RecordsOf(parms, result, false);
    // Sub-command 0 nests entries inside records; the others are a flat list.
    if (parms->sys_f6_sub_command == 0) {
        ConvertHostEntries(r);
    } else {
        // Entries of 8 bytes from the start, as many as the records say.
        Records entries{r.Base, r.Bytes, r.Count, 8};
        // The stated record size is not used here. The count is still limited by the bytes
        // returned: 100 bytes with a count of 20 convert 12 entries.
        entries.Convert(kDvhocfigEntry);
    }
    return status;
}

int PSCmmfquery(TulDevice* device, void* /*unused*/, sys_parms* parms, sys_result* result, int debug) {
    int status = RunQuery(device, parms, result, debug, 0x145);
    // Unlike the other queries, this one reports SYSC_ERR_TOO_BIG to its caller as SYSC_OK.
    if (Converts(status)) {
        RecordsOf(parms, result, false).Convert(kMmfquery);
        return SYSC_OK;
    }
    // PSC_ERR_NULL is left out because result may then be null, and the second message reads from
    // it.
    if (status < 0 && status != PSC_ERR_NULL) {
        TUL_SYS_ERROR("PSCmmfquery call to corvSysCall failed with rc = %d", status);
        TUL_SYS_ERROR("order17 rc = %x", result->order17_rc);
    }
    return status;
}

int PSCd0status(TulDevice* device, sys_parms* parms, sys_result* result) {
    if (device == nullptr || parms == nullptr || result == nullptr) return PSC_ERR_NULL;
    if (parms->trace_flag) TulSetDebugBits(TUL_DBG_SYS);
    parms->syscall = 0x161;
    int status = corvComplexSysCall(device, parms, result, static_cast<int>(parms->trace_flag));
    if (status == SYSC_OK) {
        // The returned bytes are treated as one record whatever count and size the result states,
        // so a short answer converts just the fields it contains. With no bytes the size is 0 and
        // nothing is converted.
        Records one = InData(result);
        one.Count = 1;
        one.Size = one.Bytes;
        one.Convert(kD0status);
    }
    return status;
}

int PSCmetainfo_2(TulDevice* device, sys_parms* parms, sys_result* result) {
    if (device == nullptr || parms == nullptr || result == nullptr) return PSC_ERR_NULL;
    if (parms->trace_flag) TulSetDebugBits(TUL_DBG_SYS);
    parms->syscall = 0x162;
    // The records are to arrive in the result's own data, where InData looks for them. This and
    // the entry count below change the caller's parms, which is why PSCmetainfo passes a copy.
    parms->use_ext_data = 0;
    if (parms->entry_count == 0) parms->entry_count = 0xFFFF;
    int status = corvComplexSysCall(device, parms, result, static_cast<int>(parms->trace_flag));
    if (!Converts(status)) return status;
    if (parms->sys_f6_sub_command == 0)
        InData(result).Convert(kMetainfo0);
    else if (parms->sys_f6_sub_command == 1)
        InData(result).Convert(kMetainfo1);
    return status;
}

int PSCsysxlntb(TulDevice* device, sys_parms* parms, const u16* table, sys_result* result) {
    if (device == nullptr || parms == nullptr || table == nullptr || result == nullptr) return PSC_ERR_NULL;
    if (parms->trace_flag) TulSetDebugBits(TUL_DBG_SYS);
    parms->syscall = 0x181;
    // The low byte of the table number goes into two fields of the request, while the full number
    // picks the layout after the call.
    parms->parm_c = static_cast<u8>(*table);
    parms->sys_f6_sub_command = static_cast<u8>(*table);
    int status = corvComplexSysCall(device, parms, result, static_cast<int>(parms->trace_flag));
    if (!Converts(status)) return status;
    Records r = InData(result);
    switch (*table) {
    case 1: r.Convert(kXlntb1); break;
    // Tables 3, 4 and 5 share one layout; a table with no case here is returned unconverted.
    case 3:
    case 4:
    case 5: r.Convert(kXlntb345); break;
    case 6: r.Convert(kXlntb6); break;
    default: break;
    }
    return status;
}

namespace {

// One page loop of PSCmetainfo: records gathered page by page into the caller's target.
struct MetaPages {
    u8* Target;
    u32 Room;
    u32 Copied = 0;
    u32 Received = 0;

    void Take(const sys_result* page) {
        u32 n = page->data_length < Room - Copied ? page->data_length : Room - Copied;
        std::memcpy(Target + Copied, page->data, n);
        Copied += n;
        // Only records copied whole are counted. With 100 bytes of room left and a page of ten
        // 32-byte records, 100 bytes are copied but 3 records counted. If the record size is 0,
        // the page's own count is used.
        u32 whole = page->bytes_per_rec != 0 ? n / page->bytes_per_rec : page->num_recs;
        Received += page->num_recs < whole ? page->num_recs : whole;
    }
};

}  // namespace

int PSCmetainfo(TulDevice* device, sys_parms* parms, sys_result* result, u64 /*unused*/) {
    if (device == nullptr || parms == nullptr || result == nullptr) return PSC_ERR_NULL;
    if (parms->trace_flag) TulSetDebugBits(TUL_DBG_SYS);
    bool ext = parms->use_ext_data == 1;
    if (ext && result->ext_data_buffer == nullptr) return PSC_ERR_NULL;
    auto* page = static_cast<sys_result*>(TulOsMalloc(sizeof(sys_result), 3, 0));
    if (page == nullptr) {
        TUL_SYS_ERROR("calloc failed");
        return PSC_ERR_NO_MEMORY;
    }
    // The record maximum is read from this page before the status is checked, so it must not hold
    // leftover memory.
    std::memset(page, 0, sizeof *page);
    // Paging changes the start entry and entry count, so it works on a copy; a normal return
    // leaves the caller's parms unchanged.
    sys_parms work = *parms;
    TUL_SYS_ERROR(ext ? "PSCmetainfo is using ext_data" : "PSCmetainfo is not using ext_data");
    MetaPages pages{ext ? static_cast<u8*>(result->ext_data_buffer) : result->data,
                    ext ? result->ext_data_length : static_cast<u32>(sizeof result->data)};
    if (work.entry_count == 0) work.entry_count = 0xFFFF;
    // The first call asks for everything. If it all fits, this page is the whole answer; otherwise
    // it supplies just the maximum, and its records are read again page by page.
    int status = PSCmetainfo_2(device, &work, page);
    u32 max = page->max_record_number;
    if (status == SYSC_OK) {
        pages.Take(page);
    } else if (status == SYSC_ERR_TOO_BIG) {
        u8 variant = work.sys_f6_sub_command;
        if (variant != 0) work.start_entry = 0;
        work.entry_count = variant != 0 ? 2048 : 4096;
        while (pages.Copied < pages.Room && pages.Received < max) {
            // Variant 0 resumes after the records counted so far, whatever number each page
            // delivered.
            if (variant == 0) work.start_entry = pages.Received;
            TUL_SYS_ERROR(" totalrecordsTransferred=%d max_record=%d start_entry=%d entry_count=%d\n", pages.Received,
                          max, work.start_entry, work.entry_count);
            status = PSCmetainfo_2(device, &work, page);
            // A failure in the middle hands the caller the parms of the failed page. Pages already
            // copied stay in the target, but the counts in the result are not set.
            if (status != SYSC_OK && status != SYSC_ERR_TOO_BIG) {
                *parms = work;
                TulOsFree(page);
                return status;
            }
            // A page without records would leave the totals unchanged, and the loop could go on
            // forever.
            if (page->data_length == 0 || page->num_recs == 0) break;
            pages.Take(page);
            // Variant 1 moves by a fixed window and not by records received, so its pages start at
            // 0, 2048, 4096 and so on.
            if (variant == 1) work.start_entry += 2048;
        }
    } else {
        TUL_SYS_ERROR("PSCmetainfo failed getting max records");
        TulOsFree(page);
        return status;
    }
    // The target is full while records remain, so SYSC_ERR_TOO_BIG is returned even if the last
    // page itself succeeded.
    bool ranOut = pages.Copied >= pages.Room && pages.Received < max;
    // The field has 16 bits: 70000 bytes are reported as 65535 here, while ext_data_filled gives
    // the full number.
    result->data_length = static_cast<u16>(pages.Copied < 0xFFFF ? pages.Copied : 0xFFFF);
    if (ext) result->ext_data_filled = pages.Copied;
    result->num_recs = pages.Received;
    result->bytes_per_rec = page->bytes_per_rec;
    result->max_record_number = max;
    if (page->format != result->format) result->format = TulLevelLow(device) < 103 ? page->format : 6;
    TulOsFree(page);
    return ranOut ? SYSC_ERR_TOO_BIG : status;
}

int ASCrasusres(TulDevice* device, void* /*unused*/, sys_parms* parms, const u8* runBlock, u32 /*unusedWord*/,
                sys_result* result, int debug) {
    if (debug) TulSetDebugBits(TUL_DBG_SYS);
    if (parms == nullptr || runBlock == nullptr || result == nullptr) return PSC_ERR_NULL;
    // The block travels as extra data of the request; a call that also asks for the external
    // result buffer is refused.
    if (parms->use_ext_data) return PSC_ERR_BAD_BLOCK;
    u8 format = runBlock[0];
    u16 n;
    std::memcpy(&n, runBlock + 2, 2);
    // Format 3 has an 8-byte header and 8 bytes per entry. The others have 4 bytes per entry, with
    // 4 more after an odd count to keep the length a multiple of 8: a count of 3 gives 20 + 4 =
    // 24.
    u32 length = format == 3 ? (n + 1u) * 8 : (n + 2u) * 4 + (n % 2 ? 4 : 0);
    // The entries and the extra data sent must lie inside the block.
    if (length > TUL_RASUSRES_BLOCK) {
        TUL_SYS_ERROR("ASCrasusres count %u goes past its block", n);
        return PSC_ERR_BAD_BLOCK;
    }
    auto* work = static_cast<u8*>(TulOsMalloc(TUL_RASUSRES_BLOCK, 3, 0));
    if (work == nullptr) {
        TUL_SYS_ERROR("calloc of rasusres block syscall buffer failed with errno = %d", 0);
        return PSC_ERR_NO_MEMORY;
    }
    // The conversion runs on this copy, so the caller's block keeps its host order and can be used
    // again.
    std::memcpy(work, runBlock, TUL_RASUSRES_BLOCK);
    // Turns one u16 of the copy from host to big-endian order; it must run once per offset, or the
    // bytes would be swapped back on a little-endian host.
    auto toWire = [work](u32 offset) {
        u16 v;
        std::memcpy(&v, work + offset, 2);
        TulPut16(work + offset, v);
    };
    // Both loops start behind the 8-byte header and cover the entries exactly: 4 halfwords for
    // each 8-byte entry, 2 for each 4-byte one. In other formats the entries go out as they are.
    if (format == 3)
        for (u32 i = 0; i < 4u * n; i++) toWire(8 + 2 * i);
    else if (format == 1)
        for (u32 i = 0; i < 2u * n; i++) toWire(8 + 2 * i);
    // The header's count is converted too; the loops and the length use n, which was read earlier
    // in host order.
    toWire(2);
    toWire(4);
    toWire(6);
    parms->syscall = 0x8133;
    parms->start_entry = 0;
    parms->entry_count = 0;
    parms->extra_data = work;
    parms->extra_data_length = static_cast<u16>(length);
    int status = corvSysCall(device, parms, result, debug);
    if (status < 0) {
        TUL_SYS_ERROR("ASCrasusres call to corvSysCall failed with rc = %d", status);
        TUL_SYS_ERROR("order17 rc = %x", result->order17_rc);
    }
    // The pointer is cleared because the copy is freed next, and the caller's parms would
    // otherwise keep pointing to it.
    parms->extra_data = nullptr;
    TulOsFree(work);
    return status;
}
