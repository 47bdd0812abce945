// The 48-byte management-command header of the user-to-kernel channel.
#pragma once

#include "ulk_types.h"

#define VYRE_IOCMD_NAME_LEN 32

struct VyreIocmdHeader {
    char Name[VYRE_IOCMD_NAME_LEN]; // 0: extension name, or "vyre" for the base itself
    u32 Command;                    // 32
    u32 Status;                     // 36: 0 on the way in; the result on the way out
    u32 Data;                       // 40: buffer address in the sender's 32-bit address space
    u32 Length;                     // 44: buffer length
};
static_assert(sizeof(VyreIocmdHeader) == 48);
static_assert(offsetof(VyreIocmdHeader, Command) == 32);
static_assert(offsetof(VyreIocmdHeader, Status) == 36);
static_assert(offsetof(VyreIocmdHeader, Data) == 40);
static_assert(offsetof(VyreIocmdHeader, Length) == 44);

// Device I/O control codes of the control device.
#define IOCTL_TORV_IOCMD 0x22E574u
#define IOCTL_TORV_GQX 0x22E560u

// Where a management command came from.
enum : u32 {
    VYRE_ORIGIN_KERNEL = 0,
    VYRE_ORIGIN_USER = 1,
};
