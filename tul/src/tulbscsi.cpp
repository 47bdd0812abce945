// The device's standard INQUIRY data, read once and kept, and what it says of the maker's
// high-end array: microcode level and date, model, device number, position, serial number and
// world-wide name. Other arrays are handed to their own decoders (tulbsvnd).
#include <cstdio>
#include <cstring>

#include "tul_os.h"

namespace {

// Byte 4 asks for 0x90 = 144 bytes of the 216-byte copy. The decoders read no further than byte
// 137, and bytes 144-215 stay zero.
constexpr u8 kInquiryCdb[6] = {0x12, 0, 0, 0, 0x90, 0};
constexpr u32 kVpdLength = 144;
constexpr i32 kInquiryTimeout = 30;

// BCD bytes sort in the same order as the numbers they spell, so the limits are given in BCD too:
// month 0x12 passes as 12, while 0x0A fails on its low digit.
bool Bcd(u8 byte, u32 low, u32 high) { return (byte >> 4) <= 9 && (byte & 0xF) <= 9 && byte >= low && byte <= high; }

// BCD month, day and year: 0xYYYYMMDD, 0 when a byte is out of range.
u32 MicrocodeDate(const u8* inq) {
    u8 month = inq[65], day = inq[66], year = inq[67];
    // Years 0x21 to 0x87 are refused because the century is inferred: 0x00-0x20 belong to 20xx and
    // 0x88-0x99 to 19xx. Month 0x06, day 0x30, year 0x01 give 0x20010630.
    if (!Bcd(month, 0x01, 0x12) || !Bcd(day, 0x01, 0x31) || !Bcd(year, 0, 0x99) || (year >= 0x21 && year < 0x88))
        return 0;
    u32 century = year < 0x21 ? 0x20 : 0x19;
    return century << 24 | (u32)year << 16 | (u32)month << 8 | day;
}

struct LevelDate {
    u32 Level;
    u32 Date;
};
// Stand-by dates for when the INQUIRY bytes hold no valid one. DateOfLevel needs an exact match on
// the whole level, so an unlisted level leaves the date 0.
constexpr LevelDate kLevelDates[] = {
    {0x5062, 0x19960308}, {0x5262, 0x19960308}, {0x5063, 0x19961025}, {0x5263, 0x19961025},
    {0x5064, 0x19970620}, {0x5264, 0x19970620}, {0x5065, 0x19980515}, {0x5265, 0x19980515},
    {0x5066, 0x19990401}, {0x5266, 0x19990401}, {0x5566, 0x19990401}, {0x5267, 0x20000930},
    {0x5567, 0x20000930}, {0x5568, 0x20010630}, {0x5669, 0x20020730},
};

u32 DateOfLevel(u32 level) {
    for (const LevelDate& entry : kLevelDates)
        if (entry.Level == level) return entry.Date;
    return 0;
}

void DecodeCorvanite(TulDevice* device) {
    const u8* inq = device->Inquiry;
    // Bytes 32-35 are the product revision as text: "5669" becomes 0x5669.
    u32 level = static_cast<u32>(TulHex(inq + 32, 4));
    device->MicrocodeLevel = level;
    device->Byte108Bit2 = inq[108] & 0x04;
    u32 top = level & 0xFF00;
    // The level decides first, then byte 48, with bit 7 tested before bit 6 so that 0xC0 gives
    // 0x500 and not 0x400. TUL_Inquiry has already replaced a zero byte 48 by then.
    device->Model = top >= 0x5700 ? 0x700 : top >= 0x5600 ? 0x600 : inq[48] & 0x80 ? 0x500 : inq[48] & 0x40 ? 0x400 : 0x300;
    TUL_DEBUG("tul_device->inquiry_data->system_model: 0x%x  tul_device->corv_model: 0x%x", inq[48], device->Model);
    // Where the device number sits depends on the level: three hexadecimal digits at byte 38 below
    // 0x5568, four at byte 132 from there on.
    device->DeviceNumber = (level & 0xFFFF) < 0x5568 ? static_cast<u32>(TulHex(inq + 38, 3)) : static_cast<u32>(TulHex(inq + 132, 4));
    // The position is text, two digits and then one: "031" gives 3 and 1. A character below '0'
    // wraps to a huge unsigned value here, which the digit check that follows discards.
    u32 first = (u32)(inq[41] - '0') * 10 + (u32)(inq[42] - '0');
    u32 second = (u32)(inq[43] - '0');
    if (inq[41] < '0' || inq[41] > '9' || inq[42] < '0' || inq[42] > '9' || inq[43] < '0' || inq[43] > '9')
        first = 0;
    // A first position of 0 doubles as the mark of unusable text. The binary bytes 122 and 123
    // then serve instead, the first counted from 0 and so raised by one.
    if (first == 0 || second > 7) {
        first = (u32)inq[122] + 1;
        second = inq[123];
    }
    device->Position1 = static_cast<u16>(first);
    device->Position2 = static_cast<u16>(second);
    device->MicrocodeDate = MicrocodeDate(inq);
    if (device->MicrocodeDate == 0) {
        TUL_DEBUG("Ucode date is invalid, attempting correction using ucode level");
        device->MicrocodeDate = DateOfLevel(level);
    }
    // Six packed bytes make twelve characters, high half first: 0x12 becomes "12". Byte 76
    // supplies the leading pair, apart from the other five.
    const u32 serialBytes[] = {76, 124, 125, 126, 127, 128};
    for (u32 i = 0; i < 6; i++) {
        device->Serial[2 * i] = static_cast<char>((inq[serialBytes[i]] >> 4) + 0x30);
        device->Serial[2 * i + 1] = static_cast<char>((inq[serialBytes[i]] & 0xF) + 0x30);
    }
    device->Serial[12] = 0;
    TUL_DEBUG(" is_QEL_device=%d corv_model=0x%04x ucode_level=0x%04x ucode_date=0x%08x corv_dev_num=0x%03x "
              "corv_serial#=<%s>",
              device->IsCorv, device->Model, level, device->MicrocodeDate, device->DeviceNumber, device->Serial);
}

// Needs InquiryState already valid, since the other makers' decoders check it. Their results are
// dropped on purpose of flow here: the INQUIRY data stays valid even when a VPD page cannot be
// read.
void VendorDecode(TulDevice* device) {
    const u8* inq = device->Inquiry;
    if (TulVendorIs(inq, "QEL")) {
        device->IsCorv = 1;
        TUL_Get_Corv_Dev_Wwn(device);
    }
    // "FSC FC" is compared as a plain prefix of bytes 8-13 because it contains a blank, which
    // TulVendorIs would take for padding only after the name.
    if (TulVendorIs(inq, "NYX") || TulVendorIs(inq, "SGI") || std::memcmp(inq + 8, "FSC FC", 6) == 0)
        device->IsMeridane = 1;
    else if (TulVendorIs(inq, "DEC") && std::memcmp(inq + 16, "HSG80", 5) == 0)
        device->IsHsg80 = 1;
    else if (TulVendorIs(inq, "EUROLOGC"))
        device->IsEurologc = 1;
    else if ((TulVendorIs(inq, "HP") || TulVendorIs(inq, "HITACHI")) && std::memcmp(inq + 16, "OPEN", 4) == 0)
        device->IsOpenLun = 1;
    // The other families are tested before the fallthrough, so DecodeCorvanite runs only when
    // IsCorv is the one flag set.
    if (!device->IsCorv && !device->IsMeridane && !device->IsHsg80 && !device->IsEurologc && !device->IsOpenLun)
        TUL_DEBUG("not a supported device, no info to fill in");
    else if (device->IsMeridane)
        TUL_Get_Meridane_Info(device);
    else if (device->IsHsg80)
        TUL_Get_StorWrks_Info(device);
    else if (device->IsOpenLun)
        TUL_Get_Hds_Info(device);
    else if (device->IsEurologc)
        TUL_Get_S80_Info(device);
    else
        DecodeCorvanite(device);
}

}  // namespace

// Stops at the first character that is not a hexadecimal digit and returns what it has: "12G4"
// gives 0x12, and text with no leading digit gives 0.
int TulHex(const u8* text, u32 digits) {
    u32 value = 0;
    for (u32 i = 0; i < digits; i++) {
        u8 c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return static_cast<int>(value);
        value = value << 4 | static_cast<u32>(d);
    }
    return static_cast<int>(value);
}

int TulVendorIs(const u8* inquiry, const char* vendor) {
    size_t n = std::strlen(vendor);
    // The blank after a shorter name keeps "HP" from matching a longer id that begins with it. An
    // eight-character name fills the field, so nothing follows to check.
    return std::memcmp(inquiry + 8, vendor, n) == 0 && (n == 8 || inquiry[8 + n] == ' ');
}

int TulVpdPage(TulDevice* device, u8 page, u8* buffer, u32 size) {
    std::memset(buffer, 0, size);
    // The length must fit in one CDB byte, hence the cap: a 260-byte buffer asks for 255 and its
    // last five bytes stay zero. Clearing first makes whatever a short page leaves out read as
    // zero.
    const u8 cdb[6] = {0x12, 0x01, page, 0, static_cast<u8>(size < 255 ? size : 255), 0};
    TulCmdOptions options = {};
    return TxCDB(cdb, 0, nullptr, &options, buffer, device, nullptr, 0);
}

int GetCorvaniteEVPDPage(TulDevice* device, u8* buffer, int fetch, int debug) {
    if (debug)
        TulSetDebugBits(TUL_DBG_CDB);
    // The page number is passed by value, so it survives the clearing of the same buffer. With
    // fetch set the buffer must hold 144 bytes; without it nothing is touched.
    return fetch ? TulVpdPage(device, buffer[1], buffer, kVpdLength) : TUL_OK;
}

int TUL_Get_Corv_Dev_Wwn(TulDevice* device) {
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    if (!device->IsCorv) {
        TUL_DEBUG("Device is not from a Corvanite");
        return TUL_ERR_WRONG_DEVICE;
    }
    u8 page[kVpdLength] = {0, 0x83};
    // The page number 0x83 travels in page[1]. If the read fails, Wwn keeps its earlier contents.
    int result = GetCorvaniteEVPDPage(device, page, 1, 0);
    if (result != 0) {
        TUL_DEBUG("Failed to retrieve inquiry VPD page 0x83");
        return result;
    }
    std::memcpy(device->Wwn, page + 4, sizeof device->Wwn);
    return TUL_OK;
}

int TUL_Inquiry(TulDevice* device, const TulInquiryOptions* options) {
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    bool force = options != nullptr && options->Force;
    if (device->InquiryState == TUL_INQUIRY_VALID && !force)
        return TUL_OK;
    // A forced read gives up the old data before the new arrives, so a failure afterwards leaves
    // the device without INQUIRY data.
    if (device->InquiryState == TUL_INQUIRY_VALID && device->Inquiry != nullptr) {
        TUL_DEBUG("freeing old inq data");
        TulOsFree(device->Inquiry);
        device->Inquiry = nullptr;
    }
    auto* copy = static_cast<u8*>(TulOsMalloc(TUL_INQUIRY_COPY, 3, 0));
    if (copy == nullptr)
        return TUL_ERR_NO_MEMORY;
    std::memset(copy, 0, TUL_INQUIRY_COPY);
    // Stays pending on each failure below, so the next call reads again instead of returning
    // early.
    device->InquiryState = TUL_INQUIRY_PENDING;
    if (!device->IsOpen) {
        TUL_DEBUG("warning, device is not open");
        TulOsFree(copy);
        return TUL_ERR_NOT_OPEN;
    }
    TulCmdOptions command = {{0, kInquiryTimeout, 0, 0}};
    TUL_DEBUG("Timeout default = %d", kInquiryTimeout);
    int debug = options != nullptr && options->Debug != 0;
    int result = TxCDB(kInquiryCdb, 0, nullptr, &command, copy, device, nullptr, debug);
    // Any failure gets one more try; the second result stands.
    if (result != 0)
        result = TxCDB(kInquiryCdb, 0, nullptr, &command, copy, device, nullptr, debug);
    if (result == 0 && copy[48] == 0) {
        TUL_DEBUG("Found 0 in system model, using byte 0x79");
        // A zero byte 48 would decode as model 0x300. Most products carry the value in byte 121,
        // but for this product id it is built from the level: 0x5500 gives 0x80, which
        // DecodeCorvanite turns into model 0x500.
        if (std::memcmp(copy + 16, "CORVANITE-KADREL", 16) != 0) {
            copy[48] = copy[121];
        } else {
            TUL_DEBUG("KADREL Product ID");
            u32 top = static_cast<u32>(TulHex(copy + 32, 4)) & 0xFF00;
            copy[48] = top >= 0x5600 ? 0xC0 : top >= 0x5500 ? 0x80 : top >= 0x5200 ? 0x40 : 0;
        }
    }
    // 0x7F is peripheral qualifier 3 with device type 0x1F: the target answered, but has no
    // logical unit here. The command itself succeeded, so this needs its own test.
    if (result == 0 && copy[0] == 0x7F)
        result = TUL_ERR_NO_LUN;
    if (result != 0) {
        TulOsFree(copy);
        return result;
    }
    if (device->Inquiry != nullptr)
        TulOsFree(device->Inquiry);
    device->Inquiry = copy;
    // Both the pointer and the state must be in place before the decode, because the decoders read
    // the data through the device.
    device->InquiryState = TUL_INQUIRY_VALID;
    VendorDecode(device);
    return TUL_OK;
}

int inq_check_corv4(TulDevice* device, void* /*unused*/, int debug) {
    if (debug)
        TulSetDebugBits(TUL_DBG_SYS);
    // Every failure becomes TUL_ERR_INQUIRY, including a null device, which TUL_Inquiry rejects
    // before Model is read below.
    if (TUL_Inquiry(device, nullptr) != 0)
        return TUL_ERR_INQUIRY;
    // A Model still at 0, as on a device DecodeCorvanite did not handle, also counts as below
    // 0x400 and returns 1.
    return device->Model < 0x400 ? 1 : 0;
}
