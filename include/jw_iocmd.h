// Management commands of the JW extension (extension name "JW"). Neither carries a buffer; the
// data pointer and length are not looked at, and JW answers 0 to every command.
#pragma once

#include "ulk_types.h"

#define JW_EXTENSION_NAME "JW"

enum : u32 {
    JW_IOC_PROTECT_BRANTOR = 0,    // protection switch on
    JW_IOC_UNPROTECT_BRANTOR = 1,  // protection switch off
};
