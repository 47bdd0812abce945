// The array's answers to the reservation translation's PERSISTENT RESERVE IN commands: a READ KEYS
// reply of any additional length, transfer length and buffer size, and a READ RESERVATION reply.
// Input: u32 bytes transferred, u16 buffer size (little-endian), then the reply's bytes.
#include <cstring>
#include <vector>

#include "mp_pr_translate.h"

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    if (size < 6) {
        return 0;
    }
    u32 transferred;
    u16 room;
    std::memcpy(&transferred, input, sizeof transferred);
    std::memcpy(&room, input + 4, sizeof room);
    // The buffer is exactly as large as the READ KEYS asked for, filled from the input.
    std::vector<u8> reply(room);
    if (!reply.empty()) {
        std::memcpy(reply.data(), input + 6, ULK_MIN(size - 6, reply.size()));
    }
    u32 keys = mpaa::MpPrKeysInReply(reply.data(), transferred, room);
    u32 arrived = ULK_MIN(transferred, static_cast<u32>(room));
    if (keys != 0 && 8 + 8ull * keys > arrived) {
        __builtin_trap();  // a key past what arrived or past the buffer
    }
    u8 reservation[24] = {};
    std::memcpy(reservation, input + 6, ULK_MIN(size - 6, sizeof reservation));
    mpaa::MpPrHolderInReply(reservation, transferred);
    return 0;
}
