// The array modules of the library, one table per array class, and what they share: their state,
// info record, description, the designator headers of page 0x83 and the page reads. The record
// offsets are those of the inquiry record (LamInquiry) after the module's GatherPages.
#pragma once

#include "libvyre_lam.h"

extern LamModule LamCorvModule;
extern LamModule LamMeridaneModule;
extern LamModule LamGenericModule;
extern LamModule LamOmnivarModule;
extern LamModule LamEssModule;
extern LamModule LamHpxpModule;
extern LamModule LamHitachiModule;
extern LamModule LamStorageworksModule;  // registered as "hphsx"

// The modules that "mpaa.lams" can name, by the prefix their active lines begin with.
struct LamNamedModule {
    const char* Name;
    LamModule* Module;
};
extern const LamNamedModule LamListedModules[5];

// ---- Shared by the modules -------------------------------------------------------------------
// The status word an operation writes: the caller's, or its local word when the caller gave none.
inline u32* LamStatusOf(u32* status, u32* local) {
    u32* word = status != nullptr ? status : local;
    *word = 0;
    return word;
}

int LamModuleInit(void** state, u32* status);
int LamModuleTerm(void** state, u32* status);
int LamModuleReserved(void* state, u32* out, u32* status);
// Version 1, vendor and product printed "%-*s%-*s" with widths 8 and 16, and the class name.
int LamModuleFillInfo(LamModuleInfo* info, const char* vendor, const char* product, const char* className,
                      u32* status);
// -2 with LAM_ERR_BAD_ARGUMENT; used when a pointer is missing.
int LamBadArgument(u32* status);
// The Describe slot of the arrays described by name: "vendor:product" of INQUIRY bytes 8-15 and
// 16-31 for mode 0; an empty text and 1 (LAM_ERR_NO_OWNER) for another mode.
int LamDescribeVendorProduct(void* state, const u8* inquiry, u32 mode, char* text, u32* status);
// The Describe slot of a module without a description: an empty text and 1 (LAM_ERR_NO_OWNER).
int LamNoDescription(void* state, const u8* inquiry, u32 mode, char* text, u32* status);
// The slots of the modules whose volumes their own extension names: no pages to read (0), and no
// extension id (1 with LAM_ERR_NOT_APPLICABLE).
int LamNoPages(void* state, const char* device, u8* inquiry, u32* status);
int LamNoExtId(void* state, const u8* inquiry, UlkDeviceId* id, u32* status);
// The answer of a module without an array text: -2 with LAM_ERR_NOT_SUPPORTED.
int LamNoArrayText(void* state, const u8* inquiry, char* text, u32* status);
// 1 when bytes at offset begin with literal.
int LamAt(const u8* record, u32 offset, const char* literal);
// A designator header at a record offset: code set (byte 0, low 4 bits), identifier type (byte 1,
// low 4 bits) and length (byte 3).
int LamDesignatorIs(const u8* record, u32 offset, u8 codeSet, u8 type, u8 length);
// Reads bytes first..first+count-1 of a vital-product-data page into the record at offset.
int LamCopyPage(const char* device, u8 page, u32 first, u32 count, u8* record, u32 offset, u32* status);
// An extension id: the owner at 4, 1 at 20, the kind at 24, the id bytes at 32 (at most 32).
void LamMakeExtId(const char* owner, u32 kind, const u8* bytes, u32 length, UlkDeviceId* id);
// The standard INQUIRY again into bytes 0-127, for the modules whose pages need it fresh.
int LamRereadInquiry(const char* device, u8* inquiry, u32* status);
// The record cleared, the standard INQUIRY read again, page 0x83 bytes 0 to idLength - 1 at 128
// and page 0x80 bytes 0 to serialLength - 1 at serialAt.
int LamGatherIdAndSerial(const char* device, u8* inquiry, u32 idLength, u32 serialAt, u32 serialLength, u32* status);
// An OPEN-* LUN of the vendor with one of the models the modules serve, and no command device.
int LamOpenLunClaims(const u8* inquiry, const char* vendor, int acceptsModel51);
// What the OPEN-* modules decode alike: id and text cleared, the port name (INQUIRY 40-43) at id
// and text 0, the LUN's designator (record 132) at id 40 and text 32 and 84. 0 and the port
// designator's identifier (record 160) with its length when that is at most 4 (else 0); -2 with
// LAM_ERR_ID_TOO_LONG when the LUN's designator is longer than 32.
int LamDecodeOpenLun(const u8* inquiry, u8* id, char* text, const u8** port, u32* portLength, u32* status);

// The hitachi port text (two characters, or "N/A") of the port bytes f and g.
void LamHitachiPortText(const u8* inquiry, u8 f, u8 g, char* text);
// The hphsx controller text "%s %X" of INQUIRY byte 145; text holds 16 characters.
void LamStorageworksControllerText(const u8* inquiry, char* text);
// Places page 0xC0 (as read, 255 bytes) in the inquiry record from byte 128, its length + 3
// bytes but never past the record's end.
void LamOmnivarStorePage(const u8* page, u8* inquiry);
