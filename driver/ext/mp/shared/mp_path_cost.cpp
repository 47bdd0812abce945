/*
 * Moves a bus's load counters up or down by one request, and tells read and write commands by
 * their operation code.
 */
#include "mp_path_cost.h"

namespace MP_NS {

void MpBusLoadChange(const MpBusLoadRefs* refs, i32 sign, u32 isRead, u32 blocks, u32 weight) {
    __atomic_add_fetch(refs->volPending, sign * static_cast<i32>(weight), __ATOMIC_RELAXED);
    TorvGetLock(refs->busLock);
    __atomic_add_fetch(refs->outstanding, static_cast<u32>(sign), __ATOMIC_RELAXED);
    // Unsigned wraparound does the subtraction: sign -1 with 8 blocks gives 0xFFFFFFF8, and adding
    // that takes 8 off.
    __atomic_add_fetch(isRead ? refs->readBlocks : refs->writeBlocks, static_cast<u32>(sign) * blocks, __ATOMIC_RELAXED);
    __atomic_add_fetch(refs->pendingWeight, static_cast<u32>(sign) * weight, __ATOMIC_RELAXED);
    TorvPutLock(refs->busLock);
}

int MpCdbIsReadWrite(const u8* cdb) {
    switch (cdb[0]) {
    case 0x08: case 0x28: case 0x88:  // READ(6, 10, 16)
    case 0x0A: case 0x2A: case 0x8A:  // WRITE(6, 10, 16)
        return 1;
    default:
        return 0;
    }
}

}  // namespace MP_NS
