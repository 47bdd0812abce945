// torvdisk: the stand-in's disk tool. Reads, writes and queries a disk of the host
// ("\\.\PhysicalDriveN") through the user-mode device calls, as a Windows program would.
//
//   torvdisk read DISK LBA [BLOCKS]        hex dump of the blocks
//   torvdisk write DISK LBA TEXT [BLOCKS]  each block starts with TEXT, the rest zero
//   torvdisk inquiry DISK                  vendor, product and revision (SCSI pass-through)
//   torvdisk geometry DISK                 the drive geometry
//   torvdisk number DISK                   the device number
//
// DISK is N, PhysicalDriveN or \\.\PhysicalDriveN. Exit code 0 success, 1 failure, 2 usage.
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
#include "win32/win32_io.h"
#include "win32/win_disk.h"

namespace {

#define TORVDISK_BLOCK 512u
#define TORVDISK_MAX_BLOCKS 32768u  // 16 MiB
#define TORVDISK_INQUIRY_LENGTH 96u

int Usage() {
    std::fprintf(stderr,
                 "usage: torvdisk read DISK LBA [BLOCKS]\n"
                 "       torvdisk write DISK LBA TEXT [BLOCKS]\n"
                 "       torvdisk inquiry|geometry|number DISK\n");
    return 2;
}

int Failed(const char* what) {
    std::fprintf(stderr, "torvdisk: %s failed: error %u\n", what, GetLastError());
    return 1;
}

bool ParseNumber(const char* text, u64 limit, u64* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (*text == 0 || *end != 0 || errno != 0 || value > limit || text[0] == '-')
        return false;
    *out = value;
    return true;
}

std::string DevicePath(const char* disk) {
    if (std::strncmp(disk, "\\\\.\\", 4) == 0)
        return disk;
    if (std::isdigit(static_cast<unsigned char>(disk[0])))
        return std::string("\\\\.\\PhysicalDrive") + disk;
    return std::string("\\\\.\\") + disk;
}

HANDLE OpenDisk(const char* disk) {
    return CreateFileA(DevicePath(disk).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

OVERLAPPED At(u64 lba) {
    OVERLAPPED position{};
    u64 offset = lba * TORVDISK_BLOCK;
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return position;
}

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

int Read(HANDLE disk, u64 lba, u64 blocks) {
    std::vector<u8> data(blocks * TORVDISK_BLOCK);
    OVERLAPPED position = At(lba);
    DWORD done = 0;
    if (!ReadFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &position))
        return Failed("read");
    data.resize(done);
    Dump(data, lba);
    return 0;
}

int Write(HANDLE disk, u64 lba, const char* text, u64 blocks) {
    std::vector<u8> data(blocks * TORVDISK_BLOCK, 0);
    size_t length = std::strlen(text) < TORVDISK_BLOCK ? std::strlen(text) : TORVDISK_BLOCK;
    for (u64 b = 0; b < blocks; ++b)
        std::memcpy(data.data() + b * TORVDISK_BLOCK, text, length);
    OVERLAPPED position = At(lba);
    DWORD done = 0;
    if (!WriteFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &position))
        return Failed("write");
    std::printf("wrote %u bytes at LBA %" PRIu64 "\n", done, lba);
    return 0;
}

// A pass-through record with its data following it in the same buffer.
struct InquiryPassThrough {
    SCSI_PASS_THROUGH Spt;
    u8 Sense[32];
    u8 Data[TORVDISK_INQUIRY_LENGTH];
};

std::string Text(const u8* bytes, size_t length) {
    std::string text(reinterpret_cast<const char*>(bytes), length);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

int Inquiry(HANDLE disk) {
    InquiryPassThrough request{};
    request.Spt.Length = sizeof(SCSI_PASS_THROUGH);
    request.Spt.CdbLength = 6;
    request.Spt.SenseInfoLength = sizeof(request.Sense);
    request.Spt.DataIn = SCSI_IOCTL_DATA_IN;
    request.Spt.DataTransferLength = TORVDISK_INQUIRY_LENGTH;
    request.Spt.TimeOutValue = 30;
    request.Spt.DataBufferOffset = offsetof(InquiryPassThrough, Data);
    request.Spt.SenseInfoOffset = offsetof(InquiryPassThrough, Sense);
    u8 cdb[6] = {0x12, 0, 0, 0, TORVDISK_INQUIRY_LENGTH, 0};
    std::memcpy(request.Spt.Cdb, cdb, sizeof(cdb));
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &request, sizeof(request), &request, sizeof(request),
                         &returned, nullptr))
        return Failed("inquiry");
    if (request.Spt.ScsiStatus != SCSISTAT_GOOD) {
        std::fprintf(stderr, "torvdisk: inquiry failed: SCSI status 0x%02x\n", request.Spt.ScsiStatus);
        return 1;
    }
    std::printf("vendor \"%s\" product \"%s\" revision \"%s\"\n", Text(request.Data + 8, 8).c_str(),
                Text(request.Data + 16, 16).c_str(), Text(request.Data + 32, 4).c_str());
    return 0;
}

int Geometry(HANDLE disk) {
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof(geometry), &returned,
                         nullptr))
        return Failed("geometry");
    std::printf("cylinders %" PRId64 " tracks/cylinder %u sectors/track %u bytes/sector %u\n",
                static_cast<i64>(geometry.Cylinders.QuadPart), geometry.TracksPerCylinder, geometry.SectorsPerTrack,
                geometry.BytesPerSector);
    return 0;
}

int Number(HANDLE disk) {
    STORAGE_DEVICE_NUMBER number{};
    DWORD returned = 0;
    if (!DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof(number), &returned,
                         nullptr))
        return Failed("number");
    std::printf("device type %u number %u partition %u\n", number.DeviceType, number.DeviceNumber,
                number.PartitionNumber);
    return 0;
}

int Run(int argc, char** argv, HANDLE disk) {
    std::string op = argv[1];
    u64 lba = 0, blocks = 1;
    if (op == "read" && (argc == 4 || argc == 5)) {
        if (!ParseNumber(argv[3], UINT64_MAX / TORVDISK_BLOCK, &lba) ||
            (argc == 5 && !ParseNumber(argv[4], TORVDISK_MAX_BLOCKS, &blocks)))
            return Usage();
        return Read(disk, lba, blocks);
    }
    if (op == "write" && (argc == 5 || argc == 6)) {
        if (!ParseNumber(argv[3], UINT64_MAX / TORVDISK_BLOCK, &lba) ||
            (argc == 6 && !ParseNumber(argv[5], TORVDISK_MAX_BLOCKS, &blocks)))
            return Usage();
        return Write(disk, lba, argv[4], blocks);
    }
    if (argc == 3 && op == "inquiry")
        return Inquiry(disk);
    if (argc == 3 && op == "geometry")
        return Geometry(disk);
    if (argc == 3 && op == "number")
        return Number(disk);
    return Usage();
}

bool KnownOperation(const char* op) {
    static const char* const kOperations[] = {"read", "write", "inquiry", "geometry", "number"};
    for (const char* known : kOperations) {
        if (std::strcmp(op, known) == 0)
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || !KnownOperation(argv[1]))
        return Usage();
    HANDLE disk = OpenDisk(argv[2]);
    if (disk == INVALID_HANDLE_VALUE)
        return Failed("open");
    int result = Run(argc, argv, disk);
    CloseHandle(disk);
    return result;
}
