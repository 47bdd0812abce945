// The array's generation and the names of the array and its LUNs, read from the array's vendor
// configuration page.
#pragma once

#include "mpm_core.h"

namespace MP_NS {

// Array type states.
enum : u32 {
    MP_ARRAY_TYPE_UNKNOWN = 0,
    MP_ARRAY_NO_NAMES = 1,      // an older array, or one that refuses the page
    MP_ARRAY_V31 = 2,
    MP_ARRAY_ORVELT = 3,
};

// Results of MpGetConfigPage.
enum : u32 {
    MP_CONFIG_OK = 0,
    MP_CONFIG_REFUSED = 0xAA01,     // 05/24/00 on some path
    MP_CONFIG_BAD_HEADER = 0xAA02,
    MP_CONFIG_NO_PATH = 0xAA05,
    MP_CONFIG_NO_MEMORY = 0xAA07,   // or more data reported a second time
};

#define MP_ARRAY_KIND_PAGE_SIZE 34
// The largest page a re-read asks for.
#define MP_CONFIG_PAGE_MAX 0x100000u

// 1 when the status is the array's refusal of the page.
int MpIsConfigRefusal(const TorvSCSIStatus* status);
// The array-kind mode page through some live path of the array; 1 when one answered.
int MpModeSenseArrayType(MpArray* array, u8 buffer[MP_ARRAY_KIND_PAGE_SIZE]);
// Reads the configuration page of the selectors into a buffer it allocates (*out, NULL when none
// is left); *length in: the allocation length, out: the bytes of the page that came back. The
// buffer is the caller's, also after a failure.
u32 MpGetConfigPage(MpArray* array, u8** out, u32* length, u8 s1, u8 s2);
// Decodes the records of a page of length bytes into the array's type and the names.
void MpParseConfigPage(MpArray* array, const u8* page, u32 length);
void MpmGetANNV31(MpArray* array);
void MpmGetANNOrvelt(MpArray* array);
// Refreshes the array's type and names. Called with the global gate held as writer.
void MpRefreshArrayName(MpArray* array);

}  // namespace MP_NS
