// The input of the hphsx module's parsing target: a device's standard INQUIRY data, its pages
// 0x80 and 0x83 as they arrived, and the path's LUN number. A shorter input is zero-filled.
#pragma once

#include "ulk_types.h"

struct FuzzHphsxInput {
    u8 Inquiry[256];
    u8 UnitSerialPage[255];
    u8 IdentificationPage[255];
    u8 Lun[2];  // big-endian
};
static_assert(sizeof(FuzzHphsxInput) == 768);
