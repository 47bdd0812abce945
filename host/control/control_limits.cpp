/*
 * Bounds what callers can make the process hold: a connection cap taken from the descriptor limit,
 * one shared byte count that requests claim from and release to, and receive loops that work in
 * pieces.
 */
#include "control_limits.h"

#include <atomic>

#include <sys/resource.h>

#include "win32/win32_channel.h"

namespace {

#define CONTROL_RECEIVE_CHUNK (64u * 1024u)

std::atomic<u64> gBytesClaimed{0};

}  // namespace

u32 ControlConnectionCap(void) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return CONTROL_MAX_CONNECTIONS;
    // A limit of 256 gives 128; 1024 or more gives 512.
    u64 half = limit.rlim_cur / 2;
    if (half == 0)
        return 1;
    return half < CONTROL_MAX_CONNECTIONS ? static_cast<u32>(half) : CONTROL_MAX_CONNECTIONS;
}

bool ControlClaimBytes(u64 bytes) {
    // A failed exchange reloads claimed, so the budget is tested again; claimed never exceeds it,
    // so the subtraction cannot wrap.
    u64 claimed = gBytesClaimed.load();
    do {
        if (bytes > CONTROL_BYTES_IN_FLIGHT - claimed)
            return false;
    } while (!gBytesClaimed.compare_exchange_weak(claimed, claimed + bytes));
    return true;
}

void ControlReleaseBytes(u64 bytes) { gBytesClaimed.fetch_sub(bytes); }

bool ControlReceiveGrowing(int fd, u32 length, std::vector<u8>* data) {
    data->clear();
    while (data->size() < length) {
        size_t at = data->size();
        size_t piece = length - at < CONTROL_RECEIVE_CHUNK ? length - at : CONTROL_RECEIVE_CHUNK;
        // Memory runs at most one chunk ahead of the bytes received, whatever length was promised.
        data->resize(at + piece);
        if (!TorvChannelReceive(fd, data->data() + at, piece))
            return false;
    }
    return true;
}

// Leaves the stream at the next request's header.
bool ControlReceiveDiscarding(int fd, u64 length) {
    u8 scratch[4096];
    while (length > 0) {
        u64 piece = length < sizeof(scratch) ? length : sizeof(scratch);
        if (!TorvChannelReceive(fd, scratch, piece))
            return false;
        length -= piece;
    }
    return true;
}
