// The input of the co-installer target: this head, the bytes of the three Lam values in turn
// (each as long as its length, modulo FUZZ_COINST_MAX_VALUE + 1), then the hardware-id bytes.
#pragma once

#include "torv.h"

#define FUZZ_COINST_VALUES 3  // ManagedLams, ThirdPartyArrayList, UnsignedDriverOveride
#define FUZZ_COINST_MAX_VALUE 2048u

enum : u8 {
    FUZZ_COINST_NO_IDS = 0x80,  // in Present: the device has no hardware-id property
};

struct FuzzCoinstInput {
    u8 Present;                         // 0: bit i: value i is set; FUZZ_COINST_NO_IDS
    u8 Type[FUZZ_COINST_VALUES];        // 1: registry type of each value
    u16 Length[FUZZ_COINST_VALUES];     // 4: byte length of each value
    u16 Reserved;                       // 10
};
static_assert(sizeof(FuzzCoinstInput) == 12);
static_assert(offsetof(FuzzCoinstInput, Length) == 4);
