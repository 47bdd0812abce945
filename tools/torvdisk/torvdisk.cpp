// torvdisk: the stand-in's disk tool. Lists the host's disks, reads, writes and queries one
// ("\\.\PhysicalDriveN") through the user-mode device calls, as a Windows program would, and
// takes a link of the storage network down or up by hand (see Usage).
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "torv_disk_table.h"
#include "torv_host_requests.h"
#include "torvdisk_report.h"
#include "win32/win32_io.h"
#include "win32/win_disk.h"

namespace {

// Read, Write and At all turn block numbers into bytes with this one size.
#define TORVDISK_BLOCK 512u
// Keeps a transfer within a DWORD byte count: 32768 blocks of 512 bytes are 16777216 bytes.
#define TORVDISK_MAX_BLOCKS 32768u  // 16 MiB
#define TORVDISK_INQUIRY_LENGTH 96u
#define TORVDISK_DEFAULT_TIMEOUT 30u
#define TORVDISK_MAX_TIMEOUT 3600u
#define TORVDISK_LIST_ROOM 1024u  // entries asked for at first

const char kUsage[] =
    "usage: torvdisk [--timeout SECONDS] COMMAND\n"
    "  list                          the host's disks: number, what each is, its identity\n"
    "  read DISK LBA [BLOCKS]        hex dump of the blocks\n"
    "  write DISK LBA TEXT [BLOCKS]  each block starts with TEXT, the rest zero\n"
    "  inquiry DISK                  vendor, product and revision (SCSI pass-through)\n"
    "  geometry DISK                 the drive geometry\n"
    "  number DISK                   the device number\n"
    "  link down|up NAME             take a host bus (bus0), an array port (corv0:FA-7A) or a\n"
    "                                path (bus0:corv0:FA-7A:lun0) down or up again\n"
    "DISK is N, PhysicalDriveN or \\\\.\\PhysicalDriveN, N as torvdisk list shows it. Numbers are\n"
    "decimal, or hexadecimal after 0x. The host is the one at $TORV_ROOT; torvdisk gives up when\n"
    "it has not answered within SECONDS (default 30). Exit 0 success, 1 failure, 2 usage.\n";

int Usage() {
    // The text goes to stderr when the command line is wrong; main prints the same text to stdout
    // when it was asked for.
    std::fputs(kUsage, stderr);
    return 2;
}

// Decimal, or hexadecimal after "0x"; nothing else (no octal, no sign).
bool ParseNumber(const char* text, u64 limit, u64* out) {
    int base = 10;
    // The prefix is looked for by hand because strtoull with base 0 would also read a leading 0 as
    // octal. "010" is therefore ten here.
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text += 2;
    }
    // strtoull by itself accepts leading spaces and a sign, so the first character must be a
    // digit. A letter passes this test in decimal too, but then strtoull stops at it and the check
    // on the end refuses it.
    if (*text == 0 || !std::isxdigit(static_cast<unsigned char>(*text)))
        return false;
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so it has to
    // be zero beforehand.
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, base);
    if (*end != 0 || errno != 0 || value > limit)
        return false;
    *out = value;
    return true;
}

// The disk's number as given ("3", "PhysicalDrive3", "\\.\PhysicalDrive3"); "" when malformed.
std::string DiskNumberText(const char* disk) {
    static const char kPrefix[] = "physicaldrive";
    std::string text = disk;
    // Both device prefixes are four characters long. "\\.\PhysicalDrive3" loses them here and the
    // name below, which leaves "3".
    if (text.rfind("\\\\.\\", 0) == 0 || text.rfind("\\\\?\\", 0) == 0)
        text = text.substr(4);
    // Strictly longer, so that at least one character remains for the number. A bare
    // "PhysicalDrive" is left whole and then fails as a number.
    if (text.size() > sizeof(kPrefix) - 1 &&
        strncasecmp(text.c_str(), kPrefix, sizeof(kPrefix) - 1) == 0)
        text = text.substr(sizeof(kPrefix) - 1);
    u64 number = 0;
    if (!ParseNumber(text.c_str(), 0xFFFFFFFEull, &number))
        return "";
    // Writes the number back in decimal, so "0x10" opens and reports disk 16.
    return std::to_string(number);
}

HANDLE OpenDevice(const std::string& path) {
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED At(u64 lba) {
    OVERLAPPED position{};
    // Cannot overflow for a block number that RunDisk let through, since it limits the number to
    // UINT64_MAX / 512.
    u64 offset = lba * TORVDISK_BLOCK;
    // The byte offset is split into two 32-bit halves: block 8388608 lies at byte 2^32, which
    // gives Offset 0 and OffsetHigh 1.
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

// Prints 16 bytes a row: the byte offset on the disk, the values in hexadecimal, then the
// printable ASCII characters with a dot for the others. Block 2 starts at 000000000400.
void Dump(const std::vector<u8>& data, u64 lba) {
    u64 base = lba * TORVDISK_BLOCK;
    for (size_t row = 0; row < data.size(); row += 16) {
        std::printf("%012" PRIx64 ":", base + row);
        for (size_t i = row; i < row + 16; ++i)
            std::printf(" %02x", data[i]);
        std::printf("  ");
        for (size_t i = row; i < row + 16; ++i)
            std::putchar(data[i] >= 32 && data[i] < 127 ? data[i] : '.');
        std::putchar('\n');
    }
}

// One command on one disk: what it is doing (for its messages) and the open disk.
struct DiskCommand {
    TorvdiskDoing Doing;
    // Opened and closed by RunDisk; the commands only use it.
    HANDLE Disk = INVALID_HANDLE_VALUE;
};

int Read(DiskCommand* c, u64 lba, u64 blocks) {
    std::vector<u8> data(blocks * TORVDISK_BLOCK);
    OVERLAPPED position = At(lba);
    DWORD done = 0;
    if (!ReadFile(c->Disk, data.data(), static_cast<DWORD>(data.size()), &done, &position))
        return TorvdiskFailed(c->Doing, GetLastError());
    // Only the bytes that were really read are dumped.
    data.resize(done);
    Dump(data, lba);
    return 0;
}

int Write(DiskCommand* c, u64 lba, const char* text, u64 blocks) {
    std::vector<u8> data(blocks * TORVDISK_BLOCK, 0);
    // Text longer than a block is cut at 512 bytes. Shorter text is followed by the zeros the
    // buffer was made with: "abc" on two blocks fills bytes 0 to 2 and 512 to 514.
    size_t length = std::strlen(text) < TORVDISK_BLOCK ? std::strlen(text) : TORVDISK_BLOCK;
    for (u64 b = 0; b < blocks; ++b)
        std::memcpy(data.data() + b * TORVDISK_BLOCK, text, length);
    OVERLAPPED position = At(lba);
    DWORD done = 0;
    if (!WriteFile(c->Disk, data.data(), static_cast<DWORD>(data.size()), &done, &position))
        return TorvdiskFailed(c->Doing, GetLastError());
    std::printf("wrote %u bytes at LBA %" PRIu64 "\n", done, lba);
    return 0;
}

// A pass-through record with its data following it in the same buffer.
struct InquiryPassThrough {
    SCSI_PASS_THROUGH Spt;
    u8 Sense[32];
    u8 Data[TORVDISK_INQUIRY_LENGTH];
};

// SCSI pads its text fields with spaces and ends them with no NUL, so the length is given and the
// padding is cut off: "ACME    " becomes "ACME".
std::string Text(const u8* bytes, size_t length) {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int Inquiry(DiskCommand* c) {
    InquiryPassThrough request{};
    request.Spt.Length = sizeof(SCSI_PASS_THROUGH);
    request.Spt.CdbLength = 6;
    request.Spt.SenseInfoLength = sizeof(request.Sense);
    request.Spt.DataIn = SCSI_IOCTL_DATA_IN;
    request.Spt.DataTransferLength = TORVDISK_INQUIRY_LENGTH;
    request.Spt.TimeOutValue = 30;
    // Both offsets count from the start of the record, which is why the sense and data areas sit
    // in one structure with it and the same buffer serves as input and output.
    request.Spt.DataBufferOffset = offsetof(InquiryPassThrough, Data);
    request.Spt.SenseInfoOffset = offsetof(InquiryPassThrough, Sense);
    // 0x12 is the SCSI INQUIRY command, and its fifth byte is the number of bytes the disk may
    // return, which must agree with DataTransferLength.
    u8 cdb[6] = {0x12, 0, 0, 0, TORVDISK_INQUIRY_LENGTH, 0};
    std::memcpy(request.Spt.Cdb, cdb, sizeof(cdb));
    DWORD returned = 0;
    if (!DeviceIoControl(c->Disk, IOCTL_SCSI_PASS_THROUGH, &request, sizeof(request), &request, sizeof(request),
                         &returned, nullptr))
        return TorvdiskFailed(c->Doing, GetLastError());
    // The call can succeed while the disk refuses the command, so the SCSI status is checked apart
    // from the Windows error.
    if (request.Spt.ScsiStatus != SCSISTAT_GOOD) {
        std::fprintf(stderr, "torvdisk: %s failed: SCSI status 0x%02x\n", c->Doing.What.c_str(), request.Spt.ScsiStatus);
        return 1;
    }
    // In standard inquiry data the vendor is bytes 8 to 15, the product 16 to 31 and the revision
    // 32 to 35.
    std::printf("vendor \"%s\" product \"%s\" revision \"%s\"\n", Text(request.Data + 8, 8).c_str(),
                Text(request.Data + 16, 16).c_str(), Text(request.Data + 32, 4).c_str());
    return 0;
}

int Geometry(DiskCommand* c) {
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(c->Disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &returned,
                         nullptr))
        return TorvdiskFailed(c->Doing, GetLastError());
    std::printf("cylinders %" PRId64 " tracks/cylinder %u sectors/track %u bytes/sector %u\n",
                static_cast<i64>(geometry.Cylinders.QuadPart), geometry.TracksPerCylinder, geometry.SectorsPerTrack,
                geometry.BytesPerSector);
    return 0;
}

int Number(DiskCommand* c) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!DeviceIoControl(c->Disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned,
                         nullptr))
        return TorvdiskFailed(c->Doing, GetLastError());
    std::printf("device type %u number %u partition %u\n", number.DeviceType, number.DeviceNumber,
                number.PartitionNumber);
    return 0;
}

// A request of the host's own on its control device; false with the message printed.
bool HostRequest(const TorvdiskDoing& doing, u32 code, void* in, DWORD inSize, std::vector<u8>* out) {
    // The control device is opened for one request and closed again, so repeated requests share no
    // state on this side.
    HANDLE control = OpenDevice("\\\\.\\Torv2");
    if (control == INVALID_HANDLE_VALUE) {
        TorvdiskFailed(doing, GetLastError());
        return false;
    }
    DWORD returned = 0;
    BOOL done = DeviceIoControl(control, code, in, inSize, out->data(), static_cast<DWORD>(out->size()), &returned,
                                nullptr);
    // Taken before CloseHandle, which may replace the last error.
    DWORD error = GetLastError();
    CloseHandle(control);
    if (!done) {
        TorvdiskFailed(doing, error);
        return false;
    }
    // On the way in the size of the vector is the room offered; on the way out it is the length of
    // the answer. Callers check that length before they read from it.
    out->resize(returned);
    return true;
}

int List(void) {
    TorvdiskDoing doing{"list", "", "", ""};
    u32 room = TORVDISK_LIST_ROOM;
    // Asks until the answer holds every disk. With 1500 disks the first answer has fewer entries
    // than its Total, so the second request offers room for 1500; if the number grows in between,
    // it asks once more.
    for (;;) {
        std::vector<u8> answer(sizeof(TorvDiskListHeader) + room * sizeof(TorvDiskEntry));
        if (!HostRequest(doing, IOCTL_TORV_LIST_DISKS, nullptr, 0, &answer))
            return 1;
        TorvDiskListHeader header{};
        // The header is copied out only when the answer is long enough to hold it.
        if (answer.size() < sizeof(header)) {
            std::fprintf(stderr, "torvdisk: list failed: the host's answer is short\n");
            return 1;
        }
        std::memcpy(&header, answer.data(), sizeof(header));
        if (header.Count < header.Total) {
            room = header.Total;  // more disks than room: ask again with room for all
            continue;
        }
        std::vector<TorvDiskEntry> entries(header.Count);
        // Count comes from the host, so the answer must really contain that many entries before
        // they are copied.
        if (answer.size() < sizeof(header) + header.Count * sizeof(TorvDiskEntry)) {
            std::fprintf(stderr, "torvdisk: list failed: the host's answer is short\n");
            return 1;
        }
        if (header.Count > 0)
            std::memcpy(entries.data(), answer.data() + sizeof(header), header.Count * sizeof(TorvDiskEntry));
        std::fputs(TorvDiskTable(entries.data(), header.Count).c_str(), stdout);
        return 0;
    }
}

int Link(const char* direction, const char* name) {
    bool up = std::strcmp(direction, "up") == 0;
    // The name must be shorter than the field in the request, so that the copy below fits together
    // with its NUL.
    if ((!up && std::strcmp(direction, "down") != 0) || std::strlen(name) >= TORV_LINK_NAME_LEN || *name == 0)
        return Usage();
    TorvdiskDoing doing{std::string("link ") + direction + " " + name, "", "", name};
    TorvLinkRequest request{};
    request.Up = up ? 1 : 0;
    std::memcpy(request.Name, name, std::strlen(name) + 1);
    // No answer data is expected, so the request offers no room for any.
    std::vector<u8> none;
    if (!HostRequest(doing, IOCTL_TORV_SET_LINK, &request, sizeof(request), &none))
        return 1;
    std::printf("link %s %s\n", name, direction);
    return 0;
}

// The commands on one disk: read, write, inquiry, geometry, number.
int RunDisk(int argc, char** argv) {
    // The arguments count from the command itself: argv[0] is the command, argv[1] the disk,
    // argv[2] the block.
    std::string op = argv[0];
    bool known = op == "read" || op == "write" || op == "inquiry" || op == "geometry" || op == "number";
    if (!known || argc < 2)
        return Usage();
    std::string disk = DiskNumberText(argv[1]);
    u64 lba = 0, blocks = 1;
    // The count of blocks is optional and comes last: "read 3 100 8" has four arguments and "write
    // 3 100 TEXT 8" has five. Without it one block is used.
    bool read = op == "read" && (argc == 3 || argc == 4);
    bool write = op == "write" && (argc == 4 || argc == 5);
    if (disk.empty() || (!read && !write && argc != 2))
        return Usage();
    // The limit on the block number keeps its byte offset within 64 bits. Zero blocks is a usage
    // error, found before the disk is opened.
    if ((read || write) && (!ParseNumber(argv[2], UINT64_MAX / TORVDISK_BLOCK, &lba) ||
                            (argc == (read ? 4 : 5) && !ParseNumber(argv[argc - 1], TORVDISK_MAX_BLOCKS, &blocks)) ||
                            blocks == 0))
        return Usage();
    DiskCommand c;
    // Filled in before the open, so that a failed open can already name the command and the disk.
    c.Doing = {op + " of disk " + disk, disk, std::to_string(lba), ""};
    c.Disk = OpenDevice("\\\\.\\PhysicalDrive" + disk);
    if (c.Disk == INVALID_HANDLE_VALUE)
        return TorvdiskFailed(c.Doing, GetLastError());
    int result = read    ? Read(&c, lba, blocks)
                 : write ? Write(&c, lba, argv[3], blocks)
                 : op == "inquiry"  ? Inquiry(&c)
                 : op == "geometry" ? Geometry(&c)
                                    : Number(&c);
    CloseHandle(c.Disk);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    u64 timeout = TORVDISK_DEFAULT_TIMEOUT;
    // The option is recognised only as the first argument. With "--timeout 60 list" the command is
    // at index 3; without the option it is at index 1.
    if (argc > 2 && std::strcmp(argv[1], "--timeout") == 0) {
        if (!ParseNumber(argv[2], TORVDISK_MAX_TIMEOUT, &timeout) || timeout == 0)
            return Usage();
        at = 3;
    }
    if (at >= argc)
        return Usage();
    // The root is needed before any device is opened, and TorvdiskRoot has already printed the
    // message when there is none.
    std::string root = TorvdiskRoot();
    if (root.empty())
        return 1;
    // Started before the first request and not restarted, so the one limit covers everything the
    // command does, including repeated list requests.
    TorvdiskStartDeadline(root, static_cast<unsigned>(timeout));
    const char* command = argv[at];
    int left = argc - at;
    if (std::strcmp(command, "list") == 0)
        return left == 1 ? List() : Usage();
    if (std::strcmp(command, "link") == 0)
        return left == 3 ? Link(argv[at + 1], argv[at + 2]) : Usage();
    return RunDisk(left, argv + at);
}
