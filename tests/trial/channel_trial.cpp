// channel_trial: throws frames at a running vyrehost's control channel for as long as it is told:
// random bytes, headers that promise more than they send, and structurally valid requests with
// random contents (opens, reads and writes, disk device controls, pass-through records and
// management commands to every extension). It never waits long for an answer: a connection that
// goes quiet is dropped. It checks nothing itself; scripts/trial.sh checks the host afterwards.
//
//   channel_trial --root DIR [--frames N] [--seed S]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "mp_iocmd.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "torv_iocmd_prim.h"
#include "win32/win32_channel.h"

namespace {

// Sends randomly built request frames over the host's Unix socket, one connection after another,
// until the frame budget is used up. ValidFrame picks one of five builders, which start from
// Request and fill in the header; SendFrame then sets the lengths and TakeReply drains the answer,
// so that the next frame begins on a clean boundary. OneConnection now and then sends a broken
// frame instead and closes, as the stream cannot be resumed after it. All draws come from the one
// generator seeded in main, so the same seed gives the same frames as long as the connections end
// at the same points.
#define TRIAL_REPLY_WAIT_MS 2000
// An exclusive bound, as Below never returns its bound: at most 511 bytes are sent.
#define TRIAL_MAX_RANDOM_BYTES 512
// Also exclusive, so the drive numbers run from 0 to 11.
#define TRIAL_MAX_DISK 12

typedef std::mt19937_64 Random;

// Gives 0 to bound - 1. A bound of 0 gives 0 without a draw, which avoids a division by zero.
u64 Below(Random& random, u64 bound) { return bound == 0 ? 0 : random() % bound; }
bool OneIn(Random& random, u64 n) { return Below(random, n) == 0; }

std::vector<u8> Bytes(Random& random, size_t count) {
    std::vector<u8> bytes(count);
    for (u8& b : bytes)
        b = static_cast<u8>(random());
    return bytes;
}

// A length as a fuzzer picks one: small, on a block, at a limit, or anything.
u32 Length(Random& random) {
    switch (Below(random, 6)) {
    case 0: return 0;
    case 1: return static_cast<u32>(Below(random, 64));
    // Whole blocks, from 0 up to 259 * 512 = 132608 bytes.
    case 2: return static_cast<u32>(512 * Below(random, 260));
    // Exactly the transfer limit or one byte below it.
    case 3: return TORV_CHANNEL_MAX_TRANSFER - static_cast<u32>(Below(random, 2));
    case 4: return static_cast<u32>(random());
    default: return static_cast<u32>(Below(random, 4096));
    }
}

// One request in the order it goes out: header, then In, then Side. The header's InLength and
// SideLength do not follow the vectors until SendFrame sets them.
struct Frame {
    TorvChannelRequest Header{};
    std::vector<u8> In;
    std::vector<u8> Side;
};

Frame Request(u32 op, std::vector<u8> in) {
    Frame frame;
    frame.Header.Magic = TORV_CHANNEL_MAGIC;
    frame.Header.Op = op;
    frame.In = std::move(in);
    return frame;
}

Frame OpenFrame(Random& random) {
    static const char* const kNames[] = {"Torv2", "torv2", "PhysicalDrive", "PhysicalDrive99999999999", ""};
    // Three names in four are a plain drive, "PhysicalDrive0" to "PhysicalDrive11"; the rest come
    // from the table.
    std::string name = OneIn(random, 4) ? kNames[Below(random, 5)]
                                        : "PhysicalDrive" + std::to_string(Below(random, TRIAL_MAX_DISK));
    if (OneIn(random, 10)) {
        std::vector<u8> junk = Bytes(random, Below(random, 40));
        // Copied by iterator, so zero bytes inside the junk survive and the name keeps its full
        // length.
        name.assign(junk.begin(), junk.end());
    }
    return Request(TORV_CHANNEL_OPEN, std::vector<u8>(name.begin(), name.end()));
}

Frame TransferFrame(Random& random) {
    bool write = OneIn(random, 2);
    // Up to 299 whole blocks, with an odd tail one time in eight. Draws of 3 blocks and a tail of
    // 100 give 1636 bytes.
    u32 length = static_cast<u32>(512 * Below(random, 300) + (OneIn(random, 8) ? Below(random, 512) : 0));
    Frame frame = Request(write ? TORV_CHANNEL_WRITE : TORV_CHANNEL_READ, write ? Bytes(random, length) : std::vector<u8>());
    // A write carries its data in In and asks for none back; a read is the reverse.
    frame.Header.OutLength = write ? 0 : length;
    // Mostly a block boundary, up to block 69999; otherwise any 64-bit value, aligned or not.
    frame.Header.Offset = OneIn(random, 6) ? random() : 512 * Below(random, 70000);
    return frame;
}

Frame PassThroughFrame(Random& random) {
    std::vector<u8> in(sizeof(SCSI_PASS_THROUGH) + Below(random, 600));
    SCSI_PASS_THROUGH record{};
    record.Length = OneIn(random, 8) ? static_cast<USHORT>(random()) : sizeof(record);
    // The usual lengths are 6, 10 and 14. The random one can reach 255, well past the 16 bytes of
    // Cdb.
    record.CdbLength = static_cast<UCHAR>(OneIn(random, 8) ? random() : 6 + 4 * Below(random, 3));
    record.SenseInfoLength = static_cast<UCHAR>(Below(random, 40));
    record.DataIn = static_cast<UCHAR>(Below(random, 4));
    // Length and offsets mostly fall inside the buffer but are drawn apart, so a range can still
    // run over the end: in a 300-byte buffer, offset 200 with length 150 ends at 350.
    record.DataTransferLength = OneIn(random, 4) ? static_cast<u32>(random()) : static_cast<u32>(Below(random, in.size()));
    record.TimeOutValue = static_cast<u32>(Below(random, 5));
    record.DataBufferOffset = OneIn(random, 4) ? random() : Below(random, in.size());
    record.SenseInfoOffset = OneIn(random, 4) ? static_cast<u32>(random()) : static_cast<u32>(Below(random, in.size()));
    static const u8 kOpcodes[] = {0x00, 0x03, 0x12, 0x25, 0x28, 0x2A, 0x5E, 0x5F, 0xA0, 0x9E, 0x88, 0x8A};
    std::vector<u8> cdb = Bytes(random, sizeof(record.Cdb));
    cdb[0] = OneIn(random, 4) ? static_cast<u8>(random()) : kOpcodes[Below(random, sizeof(kOpcodes))];
    std::memcpy(record.Cdb, cdb.data(), sizeof(record.Cdb));
    std::memcpy(in.data(), &record, sizeof(record));
    Frame frame = Request(TORV_CHANNEL_IOCTL, std::move(in));
    frame.Header.Code = IOCTL_SCSI_PASS_THROUGH;
    // Read from frame.In because the local vector has been moved from by now.
    frame.Header.OutLength = static_cast<u32>(frame.In.size());
    return frame;
}

Frame DeviceControlFrame(Random& random) {
    static const u32 kCodes[] = {IOCTL_SCSI_GET_ADDRESS, IOCTL_STORAGE_GET_DEVICE_NUMBER, IOCTL_DISK_GET_DRIVE_GEOMETRY,
                                 IOCTL_STORAGE_QUERY_PROPERTY, IOCTL_SCSI_PASS_THROUGH_DIRECT, IOCTL_SCSI_MINIPORT,
                                 IOCTL_DISK_GET_DRIVE_LAYOUT, IOCTL_STORAGE_BREAK_RESERVATION};
    Frame frame = Request(TORV_CHANNEL_IOCTL, Bytes(random, Below(random, 128)));
    frame.Header.Code = OneIn(random, 5) ? static_cast<u32>(random()) : kCodes[Below(random, sizeof(kCodes) / 4)];
    frame.Header.OutLength = static_cast<u32>(Below(random, 1024));
    return frame;
}

// A management command to the control device. The configuration-change wait is left out: it
// blocks until a change comes, and the trial never waits for one.
Frame CommandFrame(Random& random) {
    static const char* const kExtensions[] = {"vyre", "Mp", "JW", "Varx", "Cg", "nobody"};
    VyreIocmdHeader header{};
    // Copies one byte less than the field holds, so the zeroed header keeps its terminator unless
    // the next step overwrites the whole name.
    std::strncpy(header.Name, kExtensions[Below(random, 6)], sizeof(header.Name) - 1);
    if (OneIn(random, 12))
        std::memset(header.Name, 'x', sizeof(header.Name));  // no terminator
    // Both draws can hit the excluded command, so the number is drawn again until it differs.
    do {
        header.Command = OneIn(random, 6) ? static_cast<u32>(random()) : static_cast<u32>(Below(random, 120));
    } while (header.Command == MP_IOCMD_WAIT_CONFIG_CHANGE);
    header.Length = OneIn(random, 3) ? 0 : static_cast<u32>(Below(random, 2048));
    // One time in eight a nonzero Length goes with a zero Data.
    header.Data = header.Length > 0 && !OneIn(random, 8) ? 0x10000u : 0;
    std::vector<u8> in(sizeof(header) + (OneIn(random, 6) ? Below(random, 16) : 0));
    std::memcpy(in.data(), &header, sizeof(header));
    Frame frame = Request(TORV_CHANNEL_IOCTL, std::move(in));
    frame.Header.Code = OneIn(random, 10) ? static_cast<u32>(random()) : IOCTL_TORV_IOCMD;
    frame.Header.OutLength = OneIn(random, 10) ? static_cast<u32>(Below(random, 64)) : sizeof(header);
    // Side bytes normally match the Length in the command header. One time in eight the count is
    // drawn separately, so the two can disagree, say a Length of 100 with 3000 bytes sent.
    u32 side = OneIn(random, 8) ? static_cast<u32>(Below(random, 4096)) : header.Length;
    frame.Side = Bytes(random, side);
    if (OneIn(random, 10))
        frame.Header.SideFlags = TORV_CHANNEL_SIDE_UNREADABLE;
    return frame;
}

Frame ValidFrame(Random& random) {
    switch (Below(random, 5)) {
    case 0: return OpenFrame(random);
    case 1: return TransferFrame(random);
    case 2: return PassThroughFrame(random);
    case 3: return DeviceControlFrame(random);
    default: return CommandFrame(random);
    }
}

// Returns -1 on failure. When socket itself fails, fd is already -1 and the connect is skipped.
int Connect(const std::string& root) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = TorvChannelSocketPath(root.c_str());
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A hang-up also makes poll return 1, and the receive that follows then meets the end of the
// stream. The time limit covers one wait, not a whole reply.
bool Wait(int fd) {
    pollfd ready = {fd, POLLIN, 0};
    return ::poll(&ready, 1, TRIAL_REPLY_WAIT_MS) == 1;
}

// Reads a reply and what follows it (nothing, for a write); false when the host ended the
// connection or went quiet.
bool TakeReply(int fd, u32 op) {
    TorvChannelReply reply;
    if (!Wait(fd) || !TorvChannelReceive(fd, &reply, sizeof(reply)) || reply.Magic != TORV_CHANNEL_MAGIC)
        return false;
    // Widened before adding, since two 32-bit lengths can sum to more than 32 bits hold.
    u64 rest = op == TORV_CHANNEL_WRITE ? 0 : static_cast<u64>(reply.OutLength) + reply.SideLength;
    std::vector<u8> scratch(4096);
    while (rest > 0) {
        // Drains through a fixed buffer whatever length the reply states: 10000 bytes go as 4096,
        // 4096 and 1808.
        u64 piece = rest < scratch.size() ? rest : scratch.size();
        if (!Wait(fd) || !TorvChannelReceive(fd, scratch.data(), piece))
            return false;
        rest -= piece;
    }
    return true;
}

// Works on a copy, whose lengths are set from the vectors, and stops at the first part that fails
// to go out.
bool SendFrame(int fd, const Frame& frame) {
    Frame sent = frame;
    sent.Header.InLength = static_cast<u32>(frame.In.size());
    sent.Header.SideLength = static_cast<u32>(frame.Side.size());
    return TorvChannelSend(fd, &sent.Header, sizeof(sent.Header)) && TorvChannelSend(fd, frame.In.data(), frame.In.size()) &&
           TorvChannelSend(fd, frame.Side.data(), frame.Side.size());
}

// One connection: a run of valid frames, perhaps ended by a broken one. Answers the frames sent.
u64 OneConnection(const std::string& root, Random& random, u64 budget) {
    int fd = Connect(root);
    if (fd < 0) {
        ::usleep(10000);
        // A failed connect counts as one frame, so main's loop ends even with no host there; with
        // the pause, 10000 frames then take at least 100 seconds.
        return 1;
    }
    u64 sent = 0;
    u64 run = 1 + Below(random, 40);
    while (sent < run && sent < budget) {
        ++sent;
        if (OneIn(random, 25)) {
            std::vector<u8> junk = Bytes(random, Below(random, TRIAL_MAX_RANDOM_BYTES));
            TorvChannelSend(fd, junk.data(), junk.size());
            break;
        }
        if (OneIn(random, 30)) {
            // A header that promises bytes it never sends.
            Frame frame = ValidFrame(random);
            frame.Header.Magic = TORV_CHANNEL_MAGIC;
            // The lengths are drawn afresh and no body follows, so unless both input lengths are 0
            // the host sees the stream end in mid-frame.
            frame.Header.InLength = Length(random);
            frame.Header.SideLength = Length(random);
            frame.Header.OutLength = Length(random);
            TorvChannelSend(fd, &frame.Header, sizeof(frame.Header));
            break;
        }
        Frame frame = ValidFrame(random);
        if (!SendFrame(fd, frame) || !TakeReply(fd, frame.Header.Op))
            break;
    }
    ::close(fd);
    // Counts the frame that ended the run too, so it is at least 1 and main always moves forward.
    return sent;
}

}  // namespace

int main(int argc, char** argv) {
    std::string root;
    u64 frames = 10000;
    u64 seed = std::random_device()();
    // Options are read in pairs. A last option without a value is ignored, as is a pair with an
    // unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--root")
            root = argv[i + 1];
        else if (option == "--frames")
            frames = std::strtoull(argv[i + 1], nullptr, 10);
        else if (option == "--seed")
            seed = std::strtoull(argv[i + 1], nullptr, 10);
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: channel_trial --root DIR [--frames N] [--seed S]\n");
        return 2;
    }
    std::printf("channel_trial: %llu frames, seed %llu\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(seed));
    // Flushed before the first frame, so the seed is on record even if the trial is killed.
    std::fflush(stdout);
    Random random(seed);
    u64 connections = 0;
    // The budget passed is what remains, so the total never exceeds frames.
    for (u64 sent = 0; sent < frames; ++connections)
        sent += OneConnection(root, random, frames - sent);
    std::printf("channel_trial: done over %llu connections\n", static_cast<unsigned long long>(connections));
    return 0;
}
