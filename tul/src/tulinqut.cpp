// Inquiry checks that choose a method: is the array's microcode older than a date, and may the
// synchronous inline method be used.
#include <cstring>

#include "tul_os.h"
#include "tulsysc.h"

namespace {

bool Decimal(u8 byte) { return (byte >> 4) <= 9 && (byte & 0xF) <= 9; }

// Whether the device's name (at most its 101 bytes) contains the text.
bool NameHas(const TulDevice* device, const char* text) {
    char name[TUL_DEVICE_NAME + 1];
    std::memcpy(name, device->Name, TUL_DEVICE_NAME);
    name[TUL_DEVICE_NAME] = 0;
    return std::strstr(name, text) != nullptr;
}

}  // namespace

int inq_check_code_date(void* /*unused*/, TulDevice* device, const u8 date[4], u32 /*unusedWord*/) {
    if (device == nullptr || date == nullptr) return -2;
    u8 month = date[1], day = date[2], year = date[3];
    if (month == 0xFF) {
        TUL_DEBUG("The QEL feature/sub-order does not support write buffer yet at any ucode level");
        return -1;
    }
    if (NameHas(device, "VUREREZ")) return 0;
    if (!Decimal(month) || !Decimal(day) || !Decimal(year)) {
        TUL_SYS_ERROR("ERROR: User dates contain non decimal characters");
        TUL_SYS_ERROR("User: year=%x month=%x day=%x", year, month, day);
        return -3;
    }
    if (TUL_Inquiry(device, nullptr) != 0) return -2;
    u32 given = 0;
    if (month >= 0x01 && month <= 0x12 && day >= 0x01 && day <= 0x31 && year <= 0x99)
        given = (year >= 0x50 ? 0x19u : 0x20u) << 24 | (u32)year << 16 | (u32)month << 8 | day;
    if (given == 0) return -3;
    if (device->MicrocodeDate == 0) return -4;
    return device->MicrocodeDate < given ? -1 : 0;
}

int inq_use_sync_inlines_method(void* /*unused*/, TulDevice* device) {
    int result = TUL_Inquiry(device, nullptr);
    if (result != 0) return result;
    if (!device->IsCorv) return -3;
    static const u8 kSyncInlinesDate[4] = {0, 0x04, 0x15, 0x97};
    return inq_check_code_date(nullptr, device, kSyncInlinesDate, 0) == 0 ? 0 : -1;
}
