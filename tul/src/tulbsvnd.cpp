// What the INQUIRY data and VPD pages of the maker's midrange family and of three other makers'
// arrays (the HSG80, HP and HITACHI "OPEN" LUNs, the EUROLOGC array) say of a device, each kept
// in a record of its own that the device owns.
#include <cstdio>
#include <cstring>

#include "tul_os.h"

namespace {

constexpr u8 kPageList = 0x00, kSerialPage = 0x80, kIdPage = 0x83, kMidrangePage = 0xC0;
// 68 bytes: a 4-byte header and 64 of data, just enough for a name of 18 characters at bytes
// 50-67.
constexpr u32 kMidrangePageRead = 0x44;
// 44 bytes cover the node id at 8-23 and the two port words, the last of which ends at byte 37.
constexpr u32 kMidrangeIdRead = 0x2C;

u16 Be16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }

// A cleared record in the device's slot; a record an earlier decode left there is freed first.
template <typename Record>
Record* NewRecord(Record** slot, const char* failure) {
    if (*slot != nullptr)
        TulOsFree(*slot);
    *slot = static_cast<Record*>(TulOsMalloc(sizeof(Record), 3, 0));
    // The slot is already null at this point, so a failed allocation leaves no pointer to the
    // freed record.
    if (*slot == nullptr) {
        TUL_DEBUG("%s", failure);
        return nullptr;
    }
    std::memset(*slot, 0, sizeof(Record));
    return *slot;
}

bool InquiryValid(const TulDevice* device) {
    return device->InquiryState == TUL_INQUIRY_VALID && device->Inquiry != nullptr;
}

// The checks every other maker's decoder makes first: 0 to go on, else the code to return.
int CheckOther(TulDevice* device, u8* flag, const char* notOne, const char* notValid) {
    // Must come before the flag is read: callers pass a null flag along with a null device.
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    if (!*flag) {
        TUL_DEBUG("%s", notOne);
        return TUL_ERR_WRONG_DEVICE;
    }
    // Without valid INQUIRY data the flag is withdrawn as well, so later calls stop at the flag
    // check until a new INQUIRY decode sets it again.
    if (!InquiryValid(device)) {
        TUL_DEBUG("%s", notValid);
        *flag = 0;
        return TUL_ERR_WRONG_DEVICE;
    }
    return TUL_OK;
}

int ReadPage(TulDevice* device, u8 page, u8* buffer, u32 size) {
    int result = TulVpdPage(device, page, buffer, size);
    if (result != 0)
        TUL_DEBUG("Failed to retrieve inquiry VPD page 0x%02x", page);
    return result;
}

// ---- the midrange family

void SetMidrangeName(TulMeridaneInfo* info, const u8* text, u32 length) {
    // Name has 19 bytes, so 18 characters leave room for the NUL. A length of 30 is cut to 18, and
    // NameLength records the cut value.
    if (length > TUL_MIDRANGE_NAME)
        length = TUL_MIDRANGE_NAME;
    std::memcpy(info->Name, text, length);
    info->Name[length] = 0;
    info->NameLength = static_cast<u8>(length);
}

u32 LunKind(u8 byte) { return byte == 0 ? TUL_LUN_KIND_0 : byte == 1 ? TUL_LUN_KIND_1 : TUL_LUN_KIND_OTHER; }

// The fields page 0xC0 holds, each only when the page is long enough to carry it.
void FillFromMidrangePage(TulMeridaneInfo* info, const u8* page, u32 length) {
    // length counts the bytes after the 4-byte header, so a field ending at page byte n needs a
    // length of at least n - 3. The node id ends at byte 25, hence 22 = 0x16.
    if (length >= 0x16)
        std::memcpy(info->NodeId, page + 10, sizeof info->NodeId);
    if (length >= 2)
        info->C0Byte5 = page[5];
    if (length >= 4)
        info->C0Byte7 = page[7];
    if (length >= 5) {
        info->C0Byte8 = page[8];
        info->Flag66 = 1;
    }
    if (length >= 0x17)
        info->C0Byte26 = page[26];
    // Must follow the setting of Flag66 above, because four zero bytes here clear it again along
    // with Flag65.
    if (length >= 0x2C) {
        std::memcpy(info->C0Bytes32, page + 32, sizeof info->C0Bytes32);
        const u8* tail = info->C0Bytes32 + 12;  // record bytes 60-63
        if (tail[0] | tail[1] | tail[2] | tail[3])
            info->Flag65 = 4;
        else
            info->Flag65 = info->Flag66 = 0;
    }
    if (length >= 0x2D)
        info->C0Byte48 = page[48];
    // 0x3A only guarantees the name up to byte 61, its first 12 characters. A longer one is still
    // copied from within the 68-byte buffer.
    if (length >= 0x3A)
        SetMidrangeName(info, page + 50, page[49]);
    // Has no length check: in a page too short to hold byte 4, the cleared buffer gives 0 and so
    // TUL_LUN_KIND_0.
    info->LunKind = LunKind(page[4]);
}

// Without page 0xC0 the LUN kind follows from the peripheral qualifier.
u32 LunKindFromInquiry(const u8* inq) {
    // 0x20 is peripheral qualifier 1: the target supports a device here, but none is connected.
    if ((inq[0] & 0xE0) != 0x20)
        return TUL_LUN_KIND_OTHER;
    static const char kBlanks[] = "                ";
    // A set bit among the low seven of byte 1, or a product id that is not all blanks, makes it
    // kind 1; otherwise it is kind 0.
    return (inq[1] & 0x7F) != 0 || std::memcmp(inq + 16, kBlanks, 16) != 0 ? TUL_LUN_KIND_1 : TUL_LUN_KIND_0;
}

// Undoes a decode that cannot finish. Nulling the pointer keeps the next NewRecord from freeing
// the record twice, and the result is handed back so that callers can return it directly.
int DropMidrange(TulDevice* device, int result) {
    TulOsFree(device->Meridane);
    device->Meridane = nullptr;
    device->IsMeridane = 0;
    return result;
}

// ---- the "OPEN" LUNs

void HpOpenLun(TulHdsInfo* info, const u8* page) {
    std::memcpy(info->NodeId, page + 40, 8);
    // Copies five characters without a NUL; CutOpenLunText adds it. Text52 and Text58 are filled
    // to their full four bytes and carry none of their own.
    std::memcpy(info->Text, page + 16, 5);
    std::memcpy(info->Text52, page + 8, 4);
    std::memcpy(info->Text58, page + 22, 4);
}

void HitachiOpenLun(TulHdsInfo* info, const u8* page) {
    static const u8 kR400[5] = {0x50, 0x00, 0x60, 0xE8, 0x02};
    static const u8 kOther[5] = {0x50, 0x06, 0x0E, 0x80, 0x03};
    // Five fixed bytes, chosen by the text at byte 16, then the serial's three low bytes make up
    // the eight-byte node id.
    std::memcpy(info->NodeId, std::memcmp(page + 16, "R400", 4) == 0 ? kR400 : kOther, 5);
    // Six hexadecimal digits: "012345" gives 0x012345, and the node id ends 01 23 45.
    u32 serial = static_cast<u32>(TulHex(page + 20, 6));
    info->NodeId[5] = static_cast<u8>(serial >> 16);
    info->NodeId[6] = static_cast<u8>(serial >> 8);
    info->NodeId[7] = static_cast<u8>(serial);
    // Takes the upper two of the three serial bytes in decimal: 0x012345 gives 0x0123, written
    // "291". The largest, 65535, just fits with its NUL.
    std::snprintf(info->Text, sizeof info->Text, "%d", static_cast<int>((serial >> 8) & 0xFFFF));
    std::memcpy(info->Text52, page + 16, 4);
    std::memcpy(info->Text58, page + 24, 4);
}

// The text at 23 ends at its last character that is neither a blank nor already cut.
void CutOpenLunText(TulHdsInfo* info) {
    u8 cut = 0;
    // Works back from the fifth character and stops before the first, so the length is never below
    // 1. "291" is followed by two zero bytes, so cut ends at 2 and the length is 3.
    for (int i = 4; i >= 1 && (info->Text[i] == ' ' || info->Text[i] == 0); i--, cut++)
        info->Text[i] = 0;
    info->Text[5] = 0;
    info->TextLength = static_cast<u8>(5 - cut);
}

void ReadCapacityOnce(TulDevice* device) {
    // Blocks at 0 stands for a capacity not yet read. A failure is only traced, and the caller's
    // decode goes on.
    if (device->Blocks == 0 && TUL_ReadCapacity(device) != 0)
        TUL_DEBUG("Read Cap Failed");
}

}  // namespace

int TUL_Get_Meridane_Info(TulDevice* device) {
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    if (!device->IsMeridane) {
        TUL_DEBUG("Device is not a Meridane array");
        return TUL_ERR_WRONG_DEVICE;
    }
    TulMeridaneInfo* info = NewRecord(&device->Meridane, "calloc() of T_Meridane_DEVICE failed");
    if (info == nullptr)
        return TUL_ERR_NO_MEMORY;
    // The length byte can say 255, and the search below starts at byte 4, so 260 bytes keep it
    // inside the buffer.
    u8 list[260];
    int result = ReadPage(device, kPageList, list, sizeof list);
    if (result != 0)
        return DropMidrange(device, result);
    u8 page[kMidrangePageRead];
    u32 pageLength = 0;
    bool fromPage = false;
    // Page 0xC0 is requested only when the device lists it. If that read fails, the record is
    // filled from the serial and identification pages instead of being dropped.
    if (std::memchr(list + 4, kMidrangePage, list[3]) != nullptr &&
        ReadPage(device, kMidrangePage, page, sizeof page) == 0) {
        fromPage = true;
        // Cuts the device's stated length to the 64 data bytes read: 0x60 becomes 64. The
        // thresholds in FillFromMidrangePage depend on this.
        pageLength = page[3] < sizeof page - 4 ? page[3] : sizeof page - 4;
        FillFromMidrangePage(info, page, pageLength);
    }
    // The serial number serves as the name when page 0xC0 is absent or too short to have given
    // one. Here a failed read does drop the record.
    if (!fromPage || pageLength < 0x3A) {
        u8 serial[255];
        result = ReadPage(device, kSerialPage, serial, sizeof serial);
        if (result != 0)
            return DropMidrange(device, result);
        SetMidrangeName(info, serial + 4, serial[3]);
    }
    u8 id[kMidrangeIdRead];
    // This page is optional: if it fails, the ports stay 0 and the decode still succeeds. Its node
    // id is used only when page 0xC0 did not supply one.
    if (ReadPage(device, kIdPage, id, sizeof id) == 0) {
        if (!fromPage || pageLength < 0x16)
            std::memcpy(info->NodeId, id + 8, sizeof info->NodeId);
        info->Port83a = Be16(id + 28);
        info->Port83b = Be16(id + 36);
    }
    if (!fromPage)
        info->LunKind = LunKindFromInquiry(device->Inquiry);
    return TUL_OK;
}

int TUL_Get_StorWrks_Info(TulDevice* device) {
    // The conditional avoids taking a member's address through a null device; CheckOther then
    // reports that case itself.
    int result = CheckOther(device, device != nullptr ? &device->IsHsg80 : nullptr, "Device is not a StorageWorks array",
                            "tul_device->inquiry is not valid, so I can't find theStorageWorks Node ID");
    if (result != 0)
        return result;
    TulStorWrksInfo* info = NewRecord(&device->StorWrks, "calloc() of T_STORWRKS_DEVICE failed");
    if (info == nullptr)
        return TUL_ERR_NO_MEMORY;
    const u8* inq = device->Inquiry;
    info->IsCcl = std::memcmp(inq + 16, "HSG80CCL", 8) == 0;
    std::memcpy(info->Inquiry130, inq + 130, sizeof info->Inquiry130);
    // A serial of up to 255 bytes after the 4-byte header stays inside the buffer, and its NUL
    // then falls on the last byte of Serial.
    u8 serial[260];
    // Unlike the midrange decode, a failed page leaves the partly filled record in its slot with
    // IsHsg80 set. The next decode frees it through NewRecord.
    if ((result = ReadPage(device, kSerialPage, serial, sizeof serial)) != 0)
        return result;
    info->SerialLength = serial[3];
    std::memcpy(info->Serial, serial + 4, serial[3]);
    info->Serial[serial[3]] = 0;
    u8 id[24];
    if ((result = ReadPage(device, kIdPage, id, sizeof id)) != 0)
        return result;
    std::memcpy(info->NodeId, id + 8, sizeof info->NodeId);
    // Byte 7 is the length of the first identifier in page 0x83, whose text starts at byte 8.
    info->Page83Byte7 = id[7];
    return TUL_OK;
}

int TUL_Get_Hds_Info(TulDevice* device) {
    int result = CheckOther(device, device != nullptr ? &device->IsOpenLun : nullptr, "Device is not an hds array",
                            "tul_device->inquiry is not valid, so I can't find the Hds Node ID");
    if (result != 0)
        return result;
    TulHdsInfo* info = NewRecord(&device->Hds, "calloc() of T_HDS_DEVICE failed");
    if (info == nullptr)
        return TUL_ERR_NO_MEMORY;
    ReadCapacityOnce(device);
    u8 page[60];
    if ((result = ReadPage(device, kIdPage, page, sizeof page)) != 0)
        return result;
    const u8* inq = device->Inquiry;
    info->NodeIdLength = 8;
    // Looks for the pair anywhere in the product id, bytes 16-31. The bound on i + 1 keeps the
    // second character inside it, and the first match ends the search.
    for (u32 i = 16; i + 1 < 32 && !info->IsCm; i++)
        info->IsCm = inq[i] == 'C' && inq[i + 1] == 'M';
    // The else branch means HITACHI, because VendorDecode sets IsOpenLun for these two vendors
    // only.
    if (TulVendorIs(inq, "HP"))
        HpOpenLun(info, page);
    else
        HitachiOpenLun(info, page);
    // Has to follow either branch, since it measures and terminates the text they wrote.
    CutOpenLunText(info);
    return TUL_OK;
}

int TUL_Get_S80_Info(TulDevice* device) {
    int result = CheckOther(device, device != nullptr ? &device->IsEurologc : nullptr, "Device is not an s80 array",
                            "tul_device->inquiry is not valid, so I can't find the S80 Node ID");
    if (result != 0)
        return result;
    TulS80Info* info = NewRecord(&device->S80, "calloc() of T_S80_DEVICE failed");
    if (info == nullptr)
        return TUL_ERR_NO_MEMORY;
    const u8* inq = device->Inquiry;
    // The INQUIRY fields are stored before any page is read, so they are in the record even when
    // page 0x83 fails.
    std::memcpy(info->Inquiry36, inq + 36, 2);
    std::memcpy(info->Inquiry45, inq + 45, 2);
    info->Inquiry47 = inq[47];
    info->Six = 6;
    ReadCapacityOnce(device);
    // 64 bytes reach exactly to the last field copied, bytes 60-63. Parts the device does not send
    // are copied as zeros.
    u8 page[64];
    if ((result = ReadPage(device, kIdPage, page, sizeof page)) != 0)
        return result;
    std::memcpy(info->Page83Bytes22, page + 22, sizeof info->Page83Bytes22);
    std::memcpy(info->Page83Bytes40, page + 40, sizeof info->Page83Bytes40);
    std::memcpy(info->Page83Bytes8, page + 8, sizeof info->Page83Bytes8);
    std::memcpy(info->Page83Bytes52, page + 52, sizeof info->Page83Bytes52);
    std::memcpy(info->Page83Bytes60, page + 60, sizeof info->Page83Bytes60);
    return TUL_OK;
}
