// The five built-in array modules: generic (arrays listed by vendor and product), hpxp, hitachi,
// ess and omnivar. Byte positions are those of the data as the array returns it; a page's bytes
// count from its 4-byte header.
#include <cstdint>
#include <cstring>

#include "mp_lam.h"
#include "mp_scsi_command.h"
#include "torv_event.h"

namespace MP_NS {

#define MP_LAM_DEAD_RETEST_OMNIVAR 300u
#define MP_LAM_OMNIVAR_REGISTRATION 0x46u

enum : u8 {
    MP_PAGE_SERIAL = 0x80,
    MP_PAGE_IDENTIFICATION = 0x83,
    // Codes from 0xC0 up are vendor specific, so this page has the meaning used here only on a
    // device that MpOmnivarClaim accepts.
    MP_PAGE_OMNIVAR = 0xC0,
};

// Only the literal's length is compared, so the data needs no NUL and a longer field matches by
// its beginning. The data must reach offset plus that length.
static int MpAt(const u8* data, u32 offset, const char* literal) {
    return std::strncmp(reinterpret_cast<const char*>(data) + offset, literal, std::strlen(literal)) == 0;
}

static const char MpHexDigits[] = "0123456789ABCDEF";

// Upper-case hexadecimal digits of count bytes, high nibble first, and a NUL.
static void MpHex(const u8* bytes, u32 count, char* out) {
    // Each byte gives two digits, 0x3F becoming "3F", so out must hold 2 * count + 1 characters.
    // The port text functions take their least text size from this: 17 for 8 bytes, 5 for 2 and 3
    // for 1.
    for (u32 i = 0; i < count; i++) {
        out[2 * i] = MpHexDigits[bytes[i] >> 4];
        out[2 * i + 1] = MpHexDigits[bytes[i] & 0xF];
    }
    out[2 * count] = 0;
}

// A designator header at page offset: code set, type and length as the layout wants them.
static int MpDesignatorIs(const u8* page, u32 offset, u8 codeSet, u8 type, u8 length) {
    // The high bits of the first two bytes carry other fields and are masked off. The length byte
    // must match exactly, and as it lies at offset + 3, callers test the page length first.
    return (page[offset] & 0x0F) == codeSet && (page[offset + 1] & 0x0F) == type && page[offset + 3] == length;
}

// Page 0x83 (and with flag 0 page 0x80) in one read: 0 and the pages, 1 with none allocated.
static int MpReadIdAndSerial(TorvDev* device, u32 flag, MpInquiryPage pages[2]) {
    // Both entries are set even when only page 0x83 is read, because the callers free the pair,
    // not just the page they asked for.
    pages[0] = {MP_PAGE_IDENTIFICATION, 0, nullptr};
    pages[1] = {MP_PAGE_SERIAL, 0, nullptr};
    return MpGetInquiry(device, pages, flag == 0 ? 2 : 1);
}

// ---- hpxp and hitachi ----------------------------------------------------------------------
// A command device's product ends in "-CM" once its trailing blanks are gone.
static int MpIsCommandDevice(const u8* inquiry) {
    // The scan stops at byte 21, the first one after "OPEN-". For "OPEN-3-CM" end comes to rest at
    // 24 and bytes 22 to 24 are "-CM"; for "OPEN-V" it rests at 21 and bytes 19 to 21 are "N-V".
    u32 end = 31;
    while (end > 21 && inquiry[end] == ' ') {
        end--;
    }
    return inquiry[end - 2] == '-' && inquiry[end - 1] == 'C' && inquiry[end] == 'M';
}

static int MpOpenLun(const u8* inquiry, const char* vendor, int acceptsModel51) {
    if (inquiry[0] != 0 || inquiry[1] != 0 || !MpAt(inquiry, 8, vendor) || !MpAt(inquiry, 16, "OPEN-")) {
        return 0;
    }
    // Three-digit models are looked for at byte 37, but "50 " and "51 " at byte 36 with their
    // blank as part of the match. Only hpxp accepts "51 "; hitachi passes 0 for it.
    int model = MpAt(inquiry, 37, "400") || MpAt(inquiry, 37, "401") || MpAt(inquiry, 37, "450") ||
                MpAt(inquiry, 37, "451") || MpAt(inquiry, 36, "50 ") || (acceptsModel51 && MpAt(inquiry, 36, "51 "));
    return model && !MpIsCommandDevice(inquiry);
}

static int MpHpxpClaim(const u8* inquiry) {
    return MpOpenLun(inquiry, "HP      ", 1);
}

// These two models give the third designator of page 0x83 as type 3 with 16 bytes, the others as
// type 0 with 20. MpHpxpReadIdPages picks the layout it demands by this.
static int MpHpxpNaaModel(const u8* inquiry) {
    return MpAt(inquiry, 36, "50 ") || MpAt(inquiry, 36, "51 ");
}

// Copies the pages' first bytes into the identity buffer once their lengths and designators fit.
static int MpStorePages(MpInquiryPage pages[2], u32 flag, u8* identity, u32 idLength, u32 serialMin,
                        u32 serialMax, u32 serialAt, int layoutFits) {
    // Everything is checked before the first copy, so a misfit leaves identity as it was. A
    // non-zero flag waives the serial page, which was then not read. For hpxp and hitachi both
    // serial limits are 10, so only exactly 10 bytes pass; ess takes 12 to 88.
    int fits = layoutFits && pages[0].length >= idLength &&
               (flag != 0 || (pages[1].length >= serialMin && pages[1].length <= serialMax));
    if (fits) {
        std::memcpy(identity + MP_LAM_INQUIRY_SIZE, pages[0].data, idLength);
        if (flag == 0) {
            std::memcpy(identity + serialAt, pages[1].data, ULK_MIN(static_cast<u32>(pages[1].length), serialMax));
        }
    }
    // Both outcomes come through here, so a misfit releases the pages too, and callers must not
    // use them or pointers into them afterwards.
    MpFreeInquiryPages(pages, 2);
    return fits ? 0 : 1;
}

static int MpHpxpReadIdPages(TorvDev* device, u32 flag, u8* identity) {
    MpInquiryPage pages[2];
    if (MpReadIdAndSerial(device, flag, pages) != 0) {
        return 1;
    }
    const u8* p = pages[0].data;
    // The inquiry data must already be in identity, since the model is read from it.
    int naa = MpHpxpNaaModel(identity);
    // The designators follow one another: 4 + 4 + 20 = 28, 28 + 4 + 2 = 34 and 34 + 4 + 20 = 58,
    // the length demanded. The 16-byte form ends at 54 but still needs 58. The length test comes
    // first so that no header is read past the page's end.
    int layout = pages[0].length >= 58 && MpDesignatorIs(p, 4, 2, 0, 20) && MpDesignatorIs(p, 28, 2, 0, 2) &&
                 MpDesignatorIs(p, 34, 1, naa ? 3 : 0, naa ? 16 : 20);
    return MpStorePages(pages, flag, identity, 58, 10, 10, 186, layout);
}

static int MpHpxpGetVolId(const u8* identity, MpLamVolId* key) {
    std::memset(key, 0, sizeof *key);
    key->kind = MP_LAM_KIND_TEXT_28;
    // The first four bytes of id are a fixed prefix. MpLamVolIdText skips them for this kind, yet
    // they belong to the key, so changing them makes a different volume.
    key->id[2] = 0x30;
    key->id[3] = 0x6E;
    // Byte 136 is byte 8 of the stored page 0x83, where the data of its first designator begins.
    std::memcpy(key->id + 4, identity + 136, 20);
    return 0;
}

static int MpHpxpGetPortId(const u8* identity, MpLamPortId* id) {
    std::memset(id, 0, sizeof *id);
    // The port id has two parts: 8 bytes of the third designator at 0 and 4 inquiry bytes at 16.
    // MpHpxpPortText takes it apart at the same places, so the two must change together.
    std::memcpy(id->bytes, identity + 166, 8);
    std::memcpy(id->bytes + 16, identity + 40, 4);
    return 0;
}

static int MpHpxpPortText(const MpLamPortId* id, char portNumber[MP_LAM_PORT_NUMBER_SIZE], u32 idLength,
                          char* text, u32 textLength) {
    if (idLength < 9 || textLength < 17) {
        return 1;
    }
    std::memset(portNumber, 0, MP_LAM_PORT_NUMBER_SIZE);
    std::memcpy(portNumber, id->bytes + 16, 4);
    MpHex(id->bytes, 8, text);
    return 0;
}

static int MpHitachiClaim(const u8* inquiry) {
    return MpOpenLun(inquiry, "HITACHI ", 0);
}

static int MpHitachiReadIdPages(TorvDev* device, u32 flag, u8* identity) {
    MpInquiryPage pages[2];
    if (MpReadIdAndSerial(device, flag, pages) != 0) {
        return 1;
    }
    const u8* p = pages[0].data;
    // The second designator ends at 28 + 4 + 2 = 34, the length stored, and its two data bytes
    // later become the port in MpHitachiGetPortId.
    int layout = pages[0].length >= 34 && MpDesignatorIs(p, 4, 2, 1, 20) && MpDesignatorIs(p, 28, 1, 0, 2);
    return MpStorePages(pages, flag, identity, 34, 10, 10, 162, layout);
}

static int MpTextVolId(const u8* identity, u32 at, u32 length, MpLamVolId* key) {
    // Clearing the whole key pads a short name with zeros, so equal names give keys equal in every
    // byte: hitachi's 20 characters leave 12 zero bytes, while ess fills all 32. The length must
    // not pass 32.
    std::memset(key, 0, sizeof *key);
    key->kind = MP_LAM_KIND_TEXT_32;
    std::memcpy(key->id, identity + at, length);
    return 0;
}

static int MpHitachiGetVolId(const u8* identity, MpLamVolId* key) {
    return MpTextVolId(identity, 136, 20, key);
}

static int MpHitachiGetPortId(const u8* identity, MpLamPortId* id) {
    // This is the length byte of the second designator, which MpHitachiReadIdPages required to be
    // 2. With another value the id is left untouched.
    if (identity[159] != 2) {
        return 1;
    }
    std::memset(id, 0, sizeof *id);
    std::memcpy(id->bytes, identity + 160, 2);
    std::memcpy(id->bytes + 16, identity + 40, 4);
    return 0;
}

static int MpHitachiPortText(const MpLamPortId* id, char portNumber[MP_LAM_PORT_NUMBER_SIZE], u32 idLength,
                             char* text, u32 textLength) {
    if (idLength < 9 || textLength < 5) {
        return 1;
    }
    std::memset(portNumber, 0, MP_LAM_PORT_NUMBER_SIZE);
    std::memcpy(portNumber, id->bytes + 16, 4);
    MpHex(id->bytes, 2, text);
    return 0;
}

// ---- ess -------------------------------------------------------------------------------------
static int MpEssClaim(const u8* inquiry) {
    return inquiry[0] == 0 && MpAt(inquiry, 8, "IBM     ") && MpAt(inquiry, 16, "2105") &&
           (MpAt(inquiry, 20, "F10") || MpAt(inquiry, 20, "F20") || MpAt(inquiry, 20, "800"));
}

static int MpEssReadIdPages(TorvDev* device, u32 flag, u8* identity) {
    MpInquiryPage pages[2];
    if (MpReadIdAndSerial(device, flag, pages) != 0) {
        return 1;
    }
    int layout = pages[0].length >= 40 && MpDesignatorIs(pages[0].data, 4, 2, 1, 32);
    return MpStorePages(pages, flag, identity, 40, 12, 88, 168, layout);
}

static int MpEssGetVolId(const u8* identity, MpLamVolId* key) {
    return MpTextVolId(identity, 136, 32, key);
}

static int MpEssGetPortId(const u8* identity, MpLamPortId* id) {
    std::memset(id, 0, sizeof *id);
    id->bytes[0] = identity[97];
    // Inquiry bytes 39 to 43 land in 16 to 20 as one run of five. MpEssPortText copies eight from
    // there, the last three being zeros from the memset.
    std::memcpy(id->bytes + 16, identity + 39, 4);
    id->bytes[20] = identity[43];
    return 0;
}

static int MpEssPortText(const MpLamPortId* id, char portNumber[MP_LAM_PORT_NUMBER_SIZE], u32 idLength, char* text,
                         u32 textLength) {
    if (idLength <= 10 || textLength < 3) {
        return 1;
    }
    std::memset(portNumber, 0, MP_LAM_PORT_NUMBER_SIZE);
    std::memcpy(portNumber, id->bytes + 16, 8);
    MpHex(id->bytes, 1, text);
    return 0;
}

// ---- omnivar ---------------------------------------------------------------------------------
static int MpOmnivarClaim(const u8* inquiry) {
    int product = (MpAt(inquiry, 8, "QEL     ") && MpAt(inquiry, 16, "Omnivar ")) ||
                  (MpAt(inquiry, 8, "Meshlyn ") && MpAt(inquiry, 16, "DISK"));
    // Byte 4 counts the inquiry bytes after it, so 91 means at least 5 + 91 = 96 bytes in all.
    return inquiry[0] == 0 && inquiry[1] == 0x62 && product && inquiry[4] >= 91;
}

static int MpReadOmnivarPage(TorvDev* device, MpInquiryPage* page) {
    *page = {MP_PAGE_OMNIVAR, 0, nullptr};
    if (MpGetInquiry(device, page, 1) != 0) {
        return 1;
    }
    // 66 bytes reach the end of the port name, which starts at byte 50 and may take 16. Testing it
    // here spares the callers their own checks. They own the page, and must free it, only when 0
    // is returned.
    if (page->length < 66) {
        MpFreeInquiryPages(page, 1);
        return 1;
    }
    return 0;
}

static int MpOmnivarReadIdPages(TorvDev* device, u32, u8* identity) {
    MpInquiryPage page;
    if (MpReadOmnivarPage(device, &page) != 0) {
        return 1;
    }
    // The vendor page takes the place of page 0x83 in identity. The flag has no effect, as no
    // serial page is read.
    std::memcpy(identity + MP_LAM_INQUIRY_SIZE, page.data, ULK_MIN(static_cast<u32>(page.length), 128u));
    MpFreeInquiryPages(&page, 1);
    return 0;
}

static int MpOmnivarGetVolId(const u8* identity, MpLamVolId* key) {
    std::memset(key, 0, sizeof *key);
    key->kind = MP_LAM_KIND_TEXT_32;
    // 16 bytes make 32 digits and a NUL, one character more than id holds, so the digits are made
    // here and copied without the NUL.
    char digits[33];
    MpHex(identity + 138, 16, digits);
    std::memcpy(key->id, digits, 32);
    return 0;
}

static int MpOmnivarGetPortId(const u8* identity, MpLamPortId* id) {
    u8 length = identity[177];
    // The name goes to bytes 16 to 31 of the port id, so a longer one would run past its end.
    if (length > 16) {
        return 1;
    }
    std::memset(id, 0, sizeof *id);
    id->bytes[0] = identity[135];
    std::memcpy(id->bytes + 16, identity + 178, length);
    return 0;
}

// The extension passes the 32-byte port id, so omnivar gives no text.
static int MpOmnivarPortText(const MpLamPortId*, char*, u32 idLength, char*, u32) {
    return idLength > 64 ? 0 : 1;
}

static int MpOmnivarPreTest(TorvDev* device, u32* notReady) {
    MpInquiryPage page;
    if (MpReadOmnivarPage(device, &page) != 0) {
        return 0;
    }
    // The state is copied out because the page is freed before the state is judged. State 2
    // returns 1 and leaves notReady alone; 3 and 4 return 1 and set it. Any other state, like an
    // unreadable page, returns 0 and leaves notReady at the caller's value.
    u8 state = page.data[4];
    MpFreeInquiryPages(&page, 1);
    if (state < 2 || state > 4) {
        return 0;
    }
    if (state != 2) {
        *notReady = 1;
    }
    return 1;
}

// ---- generic ---------------------------------------------------------------------------------
static int MpGenericClaim(const u8* inquiry) {
    return MpManagedArrayClaim(inquiry) != 0;
}

#define MP_GENERIC_ID_MAX 118u
#define MP_GENERIC_SERIAL_MAX 10u
#define MP_GENERIC_SERIAL_AT 246u

// The first designator of type 1, 2 or 3 of at most 32 bytes in the stored page 0x83.
static int MpGenericGetVolId(const u8* identity, MpLamVolId* key) {
    const u8* page = identity + MP_LAM_INQUIRY_SIZE;
    // Byte 3 counts the bytes after the header, hence the + 4; the cap is what
    // MpGenericReadIdPages stores.
    u32 stored = ULK_MIN(static_cast<u32>(page[3]) + 4, MP_GENERIC_ID_MAX);
    // A header must lie within the stored bytes before its length byte is read, and then its data
    // must too. With page[3] = 36, stored is 40: a type 0 designator of 20 bytes at 4 is passed
    // over, and the next, at 28 with 8 bytes, ends at 40 and still fits.
    for (u32 at = 4; at <= 117 && at + 4 <= stored && at + 4 + page[at + 3] <= stored; at += 4 + page[at + 3]) {
        u8 type = page[at + 1] & 0x0F;
        u8 length = page[at + 3];
        if (type >= 1 && type <= 3 && length <= 32) {
            std::memset(key, 0, sizeof *key);
            // Code set 1 is binary, which the key's kind must record because the bytes alone
            // cannot tell how they are to be shown.
            key->kind = (page[at] & 0x0F) == 1 ? MP_LAM_KIND_BINARY : MP_LAM_KIND_TEXT_32;
            std::memcpy(key->id, page + at + 4, length);
            return 0;
        }
    }
    return 1;
}

static int MpGenericReadIdPages(TorvDev* device, u32 flag, u8* identity) {
    MpInquiryPage pages[2];
    if (MpReadIdAndSerial(device, flag, pages) != 0) {
        return 1;
    }
    std::memcpy(identity + MP_LAM_INQUIRY_SIZE, pages[0].data, ULK_MIN(static_cast<u32>(pages[0].length), MP_GENERIC_ID_MAX));
    // A serial page over 10 bytes fails the whole read. This has to be known before the copy
    // below, which takes the page's own length.
    int failed = flag == 0 && pages[1].length > MP_GENERIC_SERIAL_MAX;
    if (!failed && flag == 0) {
        std::memcpy(identity + MP_GENERIC_SERIAL_AT, pages[1].data, pages[1].length);
    }
    MpFreeInquiryPages(pages, 2);
    // The volume id is worked out once as a trial and dropped, so that a device with no usable
    // designator fails here and not when its key is asked for.
    MpLamVolId key;
    return failed || MpGenericGetVolId(identity, &key) != 0 ? 1 : 0;
}

// ---- Probes ----------------------------------------------------------------------------------
#define MP_LAM_LOG_PROBE 0x800u
extern u32 MpLogMask;

// The outcome reaches the caller only through status. Device pointers are cut to 32 bits for the
// log.
static void MpProbeCommand(TorvDev* device, const u8 cdb[6], void* data, u32 length, TorvSCSIStatus* status,
                           const char* name, u32 level) {
    if ((MpLogMask & MP_LAM_LOG_PROBE) != 0) {
        TorvLogMessage(level, MP_PROFILE_NAME "%s: about to dispatch to pDevice 0x%x\n", name,
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)));
    }
    MpScsiCommandOn(device, cdb, 6, data, length, TORV_SCSI_DATA_IN, status, nullptr, nullptr);
    if ((MpLogMask & MP_LAM_LOG_PROBE) != 0) {
        TorvLogMessage(level, MP_PROFILE_NAME "%s: finished dispatch to pDevice 0x%x, scsi status = 0x%x\n", name,
                       static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)), status->ScsiStatus);
    }
}

static void MpProbeTestUnitReady(TorvDev* device, TorvSCSIStatus* status) {
    static const u8 cdb[6] = {0x00, 0, 0, 0, 0, 0};
    MpProbeCommand(device, cdb, nullptr, 0, status, "TUR", VYRE_LOG_INFO);
}

static void MpProbeModeSense(TorvDev* device, TorvSCSIStatus* status) {
    static const u8 cdb[6] = {0x1A, 0x00, 0x7F, 0x00, 0x20, 0x00};
    // The command needs room for its data, but nothing reads it: the status is the answer.
    u8 data[512] = {};
    MpProbeCommand(device, cdb, data, sizeof data, status, "MODESENSE", VYRE_LOG_TRACE);
}

// ---- The table -------------------------------------------------------------------------------
struct MpLamBuiltIn {
    const char* name;
    MpLamOps ops;
};

// Each row follows the field order of MpLamOps, and a null is an operation the module does not
// offer. The generic module has the first three only, so it gives no port id and no probe.
static const MpLamBuiltIn MpLamBuiltIns[] = {
    {"generic", {MpGenericClaim, MpGenericReadIdPages, MpGenericGetVolId, nullptr, nullptr, nullptr, nullptr, nullptr}},
    {"hpxp",
     {MpHpxpClaim, MpHpxpReadIdPages, MpHpxpGetVolId, MpHpxpGetPortId, nullptr, MpProbeTestUnitReady, MpHpxpPortText,
      nullptr}},
    {"hitachi",
     {MpHitachiClaim, MpHitachiReadIdPages, MpHitachiGetVolId, MpHitachiGetPortId, nullptr, MpProbeTestUnitReady,
      MpHitachiPortText, nullptr}},
    {"ess",
     {MpEssClaim, MpEssReadIdPages, MpEssGetVolId, MpEssGetPortId, nullptr, MpProbeModeSense, MpEssPortText,
      nullptr}},
    {"omnivar",
     {MpOmnivarClaim, MpOmnivarReadIdPages, MpOmnivarGetVolId, MpOmnivarGetPortId, nullptr, MpProbeModeSense,
      MpOmnivarPortText, MpOmnivarPreTest}},
};

void MpLamFillBuiltIn(MpLamDescriptor* module) {
    for (const MpLamBuiltIn& builtIn : MpLamBuiltIns) {
        if (std::strcmp(builtIn.name, module->name) == 0) {
            // The operations are copied into the descriptor. A name that matches no row exactly,
            // case included, leaves them as the caller set them.
            module->ops = builtIn.ops;
        }
    }
    // For the other modules these three fields keep the values the caller gave them.
    if (std::strcmp(module->name, "omnivar") == 0) {
        module->proactiveDeathOff = 1;
        module->deadRetestInterval = MP_LAM_DEAD_RETEST_OMNIVAR;
        module->registrationAction = MP_LAM_OMNIVAR_REGISTRATION;
    }
}

}  // namespace MP_NS
