// The hphsx module's reading of INQUIRY data: which devices it serves, the merge of the vital
// product data, the volume id, the LUN path report and the model. No I/O here.
#include <cstdio>
#include <cstring>

#include "mpap_hphsx.h"

namespace MP_NS {

namespace {

const char* const kVendors[] = {"DEC     ", "COMPAQ  ", "HP      ", "HPQ     "};

struct Product {
    const char* id;
    u32 length;  // bytes compared
    int model;
};
const Product kProducts[] = {
    {"HSG80   ", 8, MPAP_MODEL_HSG80},
    {"HSV100", 6, MPAP_MODEL_HSV100},
    {"HSV110", 6, MPAP_MODEL_HSV110},
};

constexpr u32 kVendorAt = 8;
constexpr u32 kProductAt = 16;
constexpr u8 kNotConnected = 0x20;
constexpr u8 kOwnedByOther = 0x01;
constexpr u8 kDefaultOwnerHere = 0x40;

const Product* ProductOf(const u8* inquiry) {
    for (const Product& product : kProducts)
        if (std::memcmp(inquiry + kProductAt, product.id, product.length) == 0) return &product;
    return nullptr;
}

bool VendorKnown(const u8* inquiry) {
    for (const char* vendor : kVendors)
        if (std::memcmp(inquiry + kVendorAt, vendor, 8) == 0) return true;
    return false;
}

bool IsHsg(const u8* inquiry) { return std::memcmp(inquiry + kProductAt, "HSG", 3) == 0; }

// The id texts are 10 characters with no terminator of their own: printed with a precision so
// that the name never takes more than its field.
void ControllerName(char* out, u8 ctlr, const u8* idText) {
    std::snprintf(out, MPAP_CTLR_NAME_SIZE, "Controller %c [ID %.10s]", 'A' + ctlr,
                  reinterpret_cast<const char*>(idText));
}

}  // namespace

int MpapHphsxMatches(const u8* inquiry) {
    return inquiry[0] == 0 && inquiry[1] == 0 && VendorKnown(inquiry) && ProductOf(inquiry) != nullptr;
}

int MpapHphsxMerge(u8* inquiry, const u8* unitSerialPage, const u8* identificationPage, u64 lun) {
    // A page that is not 0x83, too short to carry the identifier, or whose identifier is all
    // zero would give every LUN the same volume id: such a page is refused.
    const u8* id = identificationPage + 8;
    u32 length = (u32)identificationPage[2] << 8 | identificationPage[3];
    bool zero = true;
    for (u32 i = 0; i < MPAP_VOLUME_ID_LENGTH; i++) zero = zero && id[i] == 0;
    if (identificationPage[1] != 0x83 || length < 20 || zero) return 1;
    std::memcpy(inquiry + MPAP_INQ_UNIT_SERIAL, unitSerialPage + 4, MPAP_UNIT_SERIAL_LENGTH);
    std::memcpy(inquiry + MPAP_INQ_VOLUME_ID, id, MPAP_VOLUME_ID_LENGTH);
    inquiry[MPAP_INQ_LUN] = (u8)(lun >> 8);
    inquiry[MPAP_INQ_LUN + 1] = (u8)lun;
    return 0;
}

int MpapGetVolIdFromInq(const u8* inquiry, MpLamVolId* out) {
    std::memset(out, 0, sizeof *out);
    out->kind = 9;
    std::memcpy(out->id, inquiry + MPAP_INQ_VOLUME_ID, MPAP_VOLUME_ID_LENGTH);
    return 0;
}

int MpapHphsxControllerPort(const u8* inquiry, u8* ctlr, u8* port) {
    u8 code = inquiry[MPAP_INQ_CTLR_PORT];
    if (IsHsg(inquiry)) {
        // Ports 1 and 2 are controller A's, 3 and 4 controller B's.
        u8 b = code & 0x07;
        *ctlr = b >= 3 ? MPAP_CTLR_B : MPAP_CTLR_A;
        *port = (u8)(b >= 3 ? b - 3 : b - 1);
    } else {
        *ctlr = (code >> 2) & 1;
        *port = code & 1;
    }
    return 0;
}

int MpapHphsxFill(const u8* inquiry, MpLunPathReport* report) {
    std::memset(report, 0, sizeof *report);
    report->lun = (u64)inquiry[MPAP_INQ_LUN] * 256 + inquiry[MPAP_INQ_LUN + 1];
    u8 ownership = inquiry[MPAP_INQ_OWNERSHIP];
    report->default_owner = (ownership & kDefaultOwnerHere) ? 0 : 1;
    report->deviceType = inquiry[0] & 0x1F;
    if (inquiry[0] & kNotConnected)
        report->lun_state = MPAP_LUN_NOT_PRESENTED;
    else
        report->lun_state = (ownership & kOwnedByOther) ? MPAP_LUN_OWNED_BY_OTHER : MPAP_LUN_OWNED_HERE;
    MpapGetVolIdFromInq(inquiry, &report->volId);
    for (u32 i = 0; i < 8; i++)
        std::snprintf(report->stsys_sn + 2 * i, 3, "%02X", inquiry[MPAP_INQ_ARRAY_SERIAL + i]);
    MpapHphsxControllerPort(inquiry, &report->ctlr, &report->port);
    for (u32 i = 0; i < 8; i++) {
        char c = (char)inquiry[kVendorAt + i];
        report->stsys_name[i] = c == ' ' ? '\0' : c;
    }
    u8 other = (u8)(1 - report->ctlr);
    ControllerName(report->ctlr_name[report->ctlr], report->ctlr, inquiry + MPAP_INQ_THIS_CTLR_ID);
    ControllerName(report->ctlr_name[other], other, inquiry + MPAP_INQ_OTHER_CTLR_ID);
    std::memcpy(report->address, "0.0.0.0", 8);
    return 0;
}

int MpapHphsxModel(const u8* inquiry) {
    const Product* product = ProductOf(inquiry);
    return product != nullptr ? product->model : MPAP_MODEL_OTHER;
}

}  // namespace MP_NS
