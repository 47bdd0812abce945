// The core transport and the user-mode calls against the control channel served in this process:
// routing, the data buffer's copy-in and copy-out at its 32-bit address, the user origin, the base
// driver's own commands, command 41 on its own overlapped handle, and the host's disks.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/mman.h>

#include "libmp.h"
#include "libvyre_core.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "platfinc.h"
#include "torv_test_core.h"
#include "win32/win32_io.h"
#include "win32/win_disk.h"

namespace {

// Uses two ways to the driver: core_, which goes through the core library, and SendHeader, which
// builds the header itself where a test has to choose the data address.
class ChannelTest : public CoreHostTest {
protected:
    // One header sent by hand, with the data address as given.
    u32 SendHeader(const char* name, u32 command, u32 address, u32 length) {
        HANDLE device = CreateFileA("\\\\.\\Torv2", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(device, INVALID_HANDLE_VALUE);
        VyreIocmdHeader header{};
        std::strcpy(header.Name, name);
        header.Command = command;
        header.Data = address;
        header.Length = length;
        DWORD returned = 0;
        // The call succeeds and returns the whole header even when the driver refuses the command.
        // The refusal is in header.Status, which the host writes back over the input.
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_TORV_IOCMD, &header, sizeof header, &header, sizeof header,
                                    &returned, nullptr));
        EXPECT_EQ(returned, sizeof header);
        CloseHandle(device);
        return header.Status;
    }
};

TEST_F(ChannelTest, CommandsReachTheirExtensionWithTheDriversAnswer) {
    u32 status = 1;
    // VyreCoreIocmd returns 0 when the driver's status is zero and -3 when the driver answered
    // with another one, so -3 still means that the command made the round trip.
    EXPECT_EQ(VyreCoreIocmd(&core_, "JW", JW_IOC_UNPROTECT_BRANTOR, nullptr, 0, &status), 0);
    EXPECT_EQ(status, 0u);
    // Read directly from the driver's state in this process, which shows that the command took
    // effect and was not merely answered.
    EXPECT_EQ(JwProtectionOn(), 0u);
    EXPECT_EQ(VyreCoreIocmd(&core_, "JW", JW_IOC_PROTECT_BRANTOR, nullptr, 0, &status), 0);
    EXPECT_EQ(JwProtectionOn(), 1u);
    EXPECT_EQ(VyreCoreIocmd(&core_, "Tx", 7, nullptr, 0, &status), -3);
    EXPECT_EQ(status, 0x1234u);
    EXPECT_EQ(VyreCoreIocmd(&core_, "Nobody", 0, nullptr, 0, &status), -3);
    EXPECT_EQ(status, 0x8100u);
    // 31 characters fill the field with the NUL; 32 do not fit and are refused before sending.
    EXPECT_EQ(VyreCoreIocmd(&core_, std::string(31, 'N').c_str(), 0, nullptr, 0, &status), -3);
    EXPECT_EQ(status, 0x8100u);
    // The result 1 tells a refusal on this side from the -3 that carries a driver's answer.
    EXPECT_EQ(VyreCoreIocmd(&core_, std::string(32, 'N').c_str(), 0, nullptr, 0, &status), 1);
    EXPECT_EQ(status, VYRE_CORE_BAD_ARGUMENT);
}

TEST_F(ChannelTest, TheBufferIsCopiedInAndBackAndTheOriginIsUser) {
    // 300 passes 256, so the pattern wraps: index 299 holds 43. Command 1 records what it was
    // given and then fills the buffer with 0xA5, so one call shows both directions of the copy.
    std::vector<u8> buffer(300);
    for (size_t i = 0; i < buffer.size(); ++i)
        buffer[i] = static_cast<u8>(i);
    u32 status = 1;
    ASSERT_EQ(VyreCoreIocmd(&core_, "Tx", 1, buffer.data(), static_cast<u32>(buffer.size()), &status), 0);
    TestExtension& x = TestExtension::The();
    EXPECT_EQ(x.SeenOrigin, VYRE_ORIGIN_USER);
    EXPECT_EQ(x.SeenLength, 300u);
    ASSERT_EQ(x.Seen.size(), 300u);
    EXPECT_EQ(x.Seen[299], 299 % 256);
    EXPECT_EQ(buffer, std::vector<u8>(300, 0xA5));
    // The same through the library's wrapper.
    std::vector<u8> small(4, 1);
    // The wrapper's success value is 1, where VyreCoreIocmd's is 0.
    EXPECT_EQ(LibmpIocmd("Tx", 1, small.data(), 4, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(small, std::vector<u8>(4, 0xA5));
}

TEST_F(ChannelTest, AnAddressTheHostCannotReadOrWriteFailsTheCopy) {
    EXPECT_EQ(SendHeader("Tx", 1, 0, 16), VYRE_COPYIN_FAILED);
    EXPECT_EQ(SendHeader("Tx", 1, 0x1000, 16), VYRE_COPYIN_FAILED) << "an unmapped page";
    // SeenLength still has its unset mark, so the failed copy-in stopped the command before the
    // extension was called.
    EXPECT_EQ(TestExtension::The().SeenLength, ~0u) << "no command ran";
    // MAP_32BIT keeps the mapping in the low 2 GiB, so its address survives the cast to the
    // header's 32-bit data field.
    void* readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    u32 address = static_cast<u32>(reinterpret_cast<uintptr_t>(readOnly));
    // A read-only page lets the copy-in through and stops the copy-out, which separates the two
    // steps. The extension has already run by then, so COPYOUT_FAILED does not mean that nothing
    // happened.
    EXPECT_EQ(SendHeader("Tx", 1, address, 16), VYRE_COPYOUT_FAILED);
    EXPECT_EQ(TestExtension::The().SeenLength, 16u) << "the command ran; its answer could not be written";
    munmap(readOnly, 4096);
    EXPECT_EQ(SendHeader("Tx", 7, 0, 0), 0x1234u) << "no buffer, nothing to copy";
}

TEST_F(ChannelTest, TheBaseAnswersItsOwnCommands) {
    u32 status = 0;
    u8 block[VYRE_CORE_CALL_SIZE] = {};
    EXPECT_EQ(VyreCoreCall(&core_, block, &status), -3);
    EXPECT_EQ(status, 0x8120u);
    UlkDeviceId id{};
    EXPECT_EQ(VyreCoreSetDeviceValue(&core_, "SomeValue", &id, 1, &status), -3);
    EXPECT_EQ(status, 0x8120u);
    EXPECT_EQ(VyreCoreSetDeviceValue2(&core_, "SomeValue", &id, 1, 2, &status), -3);
    EXPECT_EQ(status, 0x8120u);
    EXPECT_EQ(VyreCoreClearDeviceValue(&core_, "SomeValue", &id, &status), -3);
    EXPECT_EQ(status, 0x8120u);
    VyreDeviceNumber query{};
    // The length is passed by hand in place of sizeof query, to show that the base checks it
    // before it answers.
    EXPECT_EQ(VyreCoreIocmd(&core_, "vyre", VYRE_IOC_DEVICE_NUMBER, &query, 71, &status), -3);
    EXPECT_EQ(status, VYRE_BAD_SIZE);
}

TEST_F(ChannelTest, DiskNamesAndDeviceNumbersConvertThroughTheBase) {
    // Two numberings meet here: the disk number that forms the name and the user device number
    // that the conversions return. A test that took one for the other would compare the wrong
    // values.
    u32 disk = host_.DiskOf(kHostNasLun);
    u32 userDev = host_.UserDevOf(kHostNasLun);
    std::string name = "harddisk" + std::to_string(disk);
    i32 number = 0;
    u32 status = 1;
    ASSERT_EQ(VyreCoreDeviceNameToNumber(name.c_str(), &number, &status), 0);
    EXPECT_EQ(number, static_cast<i32>(userDev));
    char back[32];
    ASSERT_EQ(VyreCoreDeviceNumberToName(number, back, &status), 0);
    EXPECT_EQ(back, name);
    // A disk number nobody has: the base leaves the device number at -1.
    ASSERT_EQ(VyreCoreDeviceNameToNumber("harddisk999", &number, &status), 0);
    EXPECT_EQ(number, -1);
    // A device number with no disk of its own reads back as "harddisk??".
    ASSERT_EQ(VyreCoreDeviceNumberToName(99999, back, &status), -2);
    EXPECT_STREQ(back, "harddisk??");
    EXPECT_EQ(status, VYRE_CORE_NO_DEVICE);
    // The platform layer's own conversions give the same answers over "\\?\Torv2".
    ASSERT_EQ(PlatfInit(nullptr, 0), 1);
    i32 platfNumber = 0;
    EXPECT_EQ(PlatfDeviceNumber(name.c_str(), &platfNumber), 1);
    EXPECT_EQ(platfNumber, static_cast<i32>(userDev));
    char platfName[32];
    EXPECT_EQ(PlatfDeviceName(platfNumber, platfName), 1);
    EXPECT_EQ(platfName, name);
    // The placeholder name is accepted as input and gives -1, again with a success result.
    EXPECT_EQ(PlatfDeviceNumber("harddisk??", &platfNumber), 1);
    EXPECT_EQ(platfNumber, -1);
}

TEST_F(ChannelTest, TheWaitGoesOnItsOwnHandleWhileOtherCommandsGoOn) {
    // 99 is a result these calls do not return, so it stands for a wait that has not finished.
    std::atomic<int> result{99};
    std::atomic<u32> status{99};
    std::thread waiter([&] {
        u32 s = 0;
        result = VyreCoreIocmd(&core_, "Tx", 41, nullptr, 0, &s);
        status = s;
    });
    // The wait must have reached the driver before the other commands are sent; otherwise they
    // would prove nothing about running beside it, and the release by command 42 could come too
    // early.
    TestExtension::The().WaitForWaiters(1);
    u32 s = 1;
    // Commands on the record's own handle are answered while the wait holds its handle.
    EXPECT_EQ(VyreCoreIocmd(&core_, "JW", JW_IOC_UNPROTECT_BRANTOR, nullptr, 0, &s), 0);
    EXPECT_EQ(VyreCoreIocmd(&core_, "JW", JW_IOC_PROTECT_BRANTOR, nullptr, 0, &s), 0);
    EXPECT_EQ(result.load(), 99) << "the wait is still in the driver";
    // Command 42 lets the waiter go, and without it the join below would not return.
    EXPECT_EQ(VyreCoreIocmd(&core_, "Tx", 42, nullptr, 0, &s), 0);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(status.load(), 0u);
}

TEST_F(ChannelTest, AWaitThatEndsWithoutAnAnswerIsAFailure) {
    std::atomic<int> result{99};
    std::atomic<u32> status{0};
    std::thread waiter([&] {
        u32 s = 0;
        int r = VyreCoreIocmd(&core_, "Tx", 41, nullptr, 0, &s);
        // Both atomics use the default sequentially consistent order, so a thread that sees the
        // new result also sees this status.
        status = s;
        result = r;  // last: the test reads the status once it sees the result
    });
    TestExtension::The().WaitForWaiters(1);
    // The host goes away while the wait is in the driver: the connection ends at once, the
    // serving thread finishes the command when the driver lets it go.
    std::thread stopper([&] { host_.StopControl(); });
    while (result.load() == 99)
        std::this_thread::yield();
    // The lost connection gives 1, the result for a command that got no driver answer, and not -3.
    EXPECT_EQ(result.load(), 1);
    EXPECT_NE(status.load(), 0u);
    // Goes straight into the driver because the channel is already closed. It has to come before
    // the joins: it frees the serving thread, which lets StopControl finish.
    VyreIocmd("Tx", 42, nullptr, 0);
    stopper.join();
    waiter.join();
}

TEST_F(ChannelTest, AnOverlappedAnswerIsWrittenBeforeItsEventIsSignalled) {
    HANDLE device = CreateFileA("\\\\?\\Torv2", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    // Manual reset and initially unsignalled: the event stays set after the wait succeeds, until
    // ResetEvent clears it for the next round.
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The order under test is a race between the writer of the answer and the waiter, so it is
    // tried repeatedly on one handle and one event.
    for (int round = 0; round < 20; ++round) {
        VyreIocmdHeader header{};
        std::strcpy(header.Name, "Tx");
        header.Command = 7;
        OVERLAPPED overlapped{};
        overlapped.hEvent = event;
        DWORD returned = 0;
        BOOL started = DeviceIoControl(device, IOCTL_TORV_IOCMD, &header, sizeof header, &header, sizeof header,
                                       &returned, &overlapped);
        // FALSE with ERROR_IO_PENDING is the normal start of an overlapped call. Until the event
        // is set, header and overlapped belong to the operation and must stay alive.
        ASSERT_FALSE(started);
        ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
        ASSERT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
        // Read straight after the wait and before GetOverlappedResult, so that the event alone has
        // to guarantee that the header is written.
        EXPECT_EQ(header.Status, 0x1234u);
        // FALSE means do not wait: the operation has to be complete already, or the call would
        // fail.
        ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &returned, FALSE));
        EXPECT_EQ(returned, sizeof header);
        ASSERT_TRUE(ResetEvent(event));
        // A zero timeout only polls, and shows that the finished operation does not signal the
        // event a second time.
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    }
    CloseHandle(event);
    CloseHandle(device);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ChannelTest, DevicePathsOpenOnlyWhatTheHostServes) {
    struct OpenCase {
        const char* Path;
        DWORD Error;
    };
    // Both prefixes open the device and its name is matched without regard to case. A device name
    // that is not served gives ERROR_FILE_NOT_FOUND, while a path on a drive letter gives
    // ERROR_PATH_NOT_FOUND; an Error of 0 stands for a successful open.
    const OpenCase cases[] = {
        {"\\\\.\\Torv2", 0},
        {"\\\\?\\Torv2", 0},
        {"\\\\.\\torv2", 0},
        {"\\\\.\\Torv3", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive999", ERROR_FILE_NOT_FOUND},
        {"\\\\.\\PhysicalDrive", ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\x", ERROR_PATH_NOT_FOUND},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.Path);
        HANDLE h = CreateFileA(c.Path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (c.Error == 0) {
            EXPECT_NE(h, INVALID_HANDLE_VALUE);
            CloseHandle(h);
        } else {
            EXPECT_EQ(h, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), c.Error);
        }
    }
    u32 status = 0;
    // Here the control itself fails, so the result is -1 and status holds the Win32 error in place
    // of a driver status.
    EXPECT_EQ(VyreCoreGqxNamedRequest(&core_, "name", 1, nullptr, 0, &status), -1);
    EXPECT_EQ(status, ERROR_INVALID_FUNCTION) << "GQX has no handler on this host";
}

TEST_F(ChannelTest, PlatfIocmdSendsOverTheSecondFormAsAnAdministrator) {
    ASSERT_EQ(PlatfInit(nullptr, 0), 1);
    ASSERT_NE(PlatfIsAdmin(), 0) << "the test runs as root or in the socket's group";
    u32 status = 1;
    EXPECT_EQ(PlatfIocmd("JW", JW_IOC_UNPROTECT_BRANTOR, nullptr, 0, &status), 1);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(JwProtectionOn(), 0u);
    // PlatfIocmd returns 1 for a nonzero driver status too, as long as it can hand that status
    // over; the caller has to check both.
    EXPECT_EQ(PlatfIocmd("Tx", 7, nullptr, 0, &status), 1);
    EXPECT_EQ(status, 0x1234u);
    // A nonzero status with nowhere to deliver it is a failure.
    EXPECT_EQ(PlatfIocmd("Tx", 7, nullptr, 0, nullptr), 0);
    // A null status pointer is accepted when the driver answers zero, since nothing is lost.
    EXPECT_EQ(PlatfIocmd("JW", JW_IOC_PROTECT_BRANTOR, nullptr, 0, nullptr), 1);
    EXPECT_EQ(JwProtectionOn(), 1u);
    PlatfClose();
}

class DiskTest : public ChannelTest {
protected:
    // Disk numbers are looked up from the host for each LUN, so the tests do not depend on the
    // order in which the disks were numbered.
    HANDLE OpenDisk(u64 lun) {
        std::string path = "\\\\.\\PhysicalDrive" + std::to_string(host_.DiskOf(lun));
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    }
    // Splits a byte offset into the two halves that ReadFile and WriteFile take as the position: 5
    // GiB, 0x140000000, becomes Offset 0x40000000 and OffsetHigh 1.
    static OVERLAPPED At(u64 offset) {
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return position;
    }
};

TEST_F(DiskTest, ALargeTransferIsSplitAndComesBackWhole) {
    HANDLE disk = OpenDisk(kHostVolumeLun);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    // 205312 bytes, or 401 sectors: 200 KiB and one sector more, so the end of the transfer is a
    // short piece.
    std::vector<u8> data(200 * 1024 + 512);
    // i * 7 repeats every 256 bytes and would make all sectors alike. Adding the sector number
    // makes neighbouring sectors differ, so pieces put together in the wrong order are noticed.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<u8>(i * 7 + i / 512);
    // Byte 2097152, which is block 4096 at 512 bytes a block; the CDB below names the same block.
    OVERLAPPED at = At(4096 * 512);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(disk, data.data(), static_cast<DWORD>(data.size()), &done, &at));
    EXPECT_EQ(done, data.size());
    std::vector<u8> back(data.size());
    ASSERT_TRUE(ReadFile(disk, back.data(), static_cast<DWORD>(back.size()), &done, &at));
    EXPECT_EQ(done, back.size());
    EXPECT_EQ(back, data);
    // Another host reads the same blocks from the array.
    u32 initiator = SimAddInitiator(host_.Net, "other-host");
    // READ(10) holds the block address big-endian in bytes 2 to 5, so 00 00 10 00 is 4096; bytes 7
    // and 8 hold the block count.
    u8 cdb[10] = {0x28, 0, 0, 0, 0x10, 0x00, 0, 0, 1, 0};  // LBA 4096, one block
    std::vector<u8> block(512);
    TorvTargetResult result{};
    for (int attempt = 0; attempt < 2; ++attempt)  // the first meets the new nexus's unit attention
        SimExecute(host_.Net, initiator, 0, 0, static_cast<u32>(kHostVolumeLun), cdb, 10, block.data(), 512,
                   TORV_TARGET_DATA_IN, &result);
    EXPECT_EQ(result.ScsiStatus, 0u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), data.begin()));
    // Unaligned positions and lengths are refused, as raw disks refuse them.
    OVERLAPPED odd = At(100);
    EXPECT_FALSE(ReadFile(disk, back.data(), 512, &done, &odd));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ReadFile(disk, back.data(), 100, &done, &at));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    CloseHandle(disk);
}

TEST_F(DiskTest, AProtectedNasDiskRefusesWritesButAnswersQueries) {
    HANDLE disk = OpenDisk(kHostNasLun);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    std::vector<u8> data(512, 0x11);
    // Sector 8, a properly aligned position, so the refusal can come only from the protection.
    OVERLAPPED at = At(512 * 8);
    DWORD done = 0;
    EXPECT_FALSE(WriteFile(disk, data.data(), 512, &done, &at));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_PROTECT);
    // A split write is refused as a whole.
    std::vector<u8> big(192 * 1024, 0x22);
    EXPECT_FALSE(WriteFile(disk, big.data(), static_cast<DWORD>(big.size()), &done, &at));
    // done still held the count of an earlier call if nothing reset it; zero shows that no leading
    // piece was written before the refusal.
    EXPECT_EQ(done, 0u);
    DISK_GEOMETRY geometry{};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, sizeof geometry,
                                &returned, nullptr));
    EXPECT_EQ(returned, sizeof geometry);
    EXPECT_EQ(geometry.BytesPerSector, 512u);
    EXPECT_EQ(geometry.MediaType, FixedMedia);
    // With 255 heads and 63 sectors a track, a cylinder has 16065 sectors. 65536 / 16065 gives 4,
    // and the remaining 1276 sectors are not covered by the geometry.
    EXPECT_EQ(geometry.Cylinders.QuadPart, 65536 / (255 * 63));
    STORAGE_DEVICE_NUMBER number{};
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number, &returned,
                                nullptr));
    EXPECT_EQ(number.DeviceType, FILE_DEVICE_DISK);
    EXPECT_EQ(number.DeviceNumber, host_.DiskOf(kHostNasLun));
    // This disk fails the control with ERROR_IO_DEVICE, whereas the foreign disk in the next test
    // fails the same control with ERROR_INVALID_FUNCTION.
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, data.data(), 64, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_IO_DEVICE);
    // The pass-through request, its sense bytes and its data share one buffer that is both input
    // and output. The request finds the other two by their offsets from the start of the struct,
    // so they must stay members of it.
    struct {
        SCSI_PASS_THROUGH Spt;
        u8 Sense[32];
        u8 Data[96];
    } inquiry{};
    inquiry.Spt.Length = sizeof(SCSI_PASS_THROUGH);
    inquiry.Spt.CdbLength = 6;
    inquiry.Spt.SenseInfoLength = sizeof inquiry.Sense;
    inquiry.Spt.DataIn = SCSI_IOCTL_DATA_IN;
    inquiry.Spt.DataTransferLength = sizeof inquiry.Data;
    inquiry.Spt.DataBufferOffset = offsetof(decltype(inquiry), Data);
    inquiry.Spt.SenseInfoOffset = offsetof(decltype(inquiry), Sense);
    // 0x12 is INQUIRY, a six-byte command whose byte 4 gives the room for the answer. It has to
    // agree with DataTransferLength, here 96 in both.
    inquiry.Spt.Cdb[0] = 0x12;
    inquiry.Spt.Cdb[4] = sizeof inquiry.Data;
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, &inquiry, sizeof inquiry, &inquiry, sizeof inquiry,
                                &returned, nullptr));
    EXPECT_EQ(inquiry.Spt.ScsiStatus, SCSISTAT_GOOD);
    // Standard INQUIRY data has the vendor in bytes 8 to 15, padded with spaces, and the product
    // from byte 16. The 17 characters compared are the 8 of the vendor field and the first 9 of
    // the product.
    EXPECT_EQ(std::memcmp(inquiry.Data + 8, "QEL     CORVANITE", 17), 0);
    // Unprotected, the same write lands.
    u32 status = 1;
    ASSERT_EQ(VyreCoreIocmd(&core_, "JW", JW_IOC_UNPROTECT_BRANTOR, nullptr, 0, &status), 0);
    EXPECT_TRUE(WriteFile(disk, data.data(), 512, &done, &at));
    CloseHandle(disk);
}

TEST_F(DiskTest, AControlNoLayerAnswersFailsAsInvalidFunction) {
    HANDLE disk = OpenDisk(kHostForeignLun);
    ASSERT_NE(disk, INVALID_HANDLE_VALUE);
    DWORD returned = 0;
    u8 buffer[64] = {};
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_SET_DRIVE_LAYOUT, buffer, sizeof buffer, nullptr, 0, &returned,
                                 nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
    DISK_GEOMETRY geometry{};
    // The output length is given as 8, less than the structure needs. The error is about the room
    // and not the function, so this control is answered on the foreign disk.
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_GEOMETRY, nullptr, 0, &geometry, 8, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(disk);
}

TEST_F(DiskTest, EveryServedDiskHasItsOwnNumber) {
    std::vector<u32> numbers;
    for (u64 lun : {kHostNasLun, kHostUnreadableLun, kHostVolumeLun, kHostForeignLun, kHostBadSignatureLun})
        numbers.push_back(host_.DiskOf(lun));
    // std::unique only finds equal neighbours, so the numbers have to be sorted first.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
    // Five different unsigned numbers whose largest is 4 can only be 0, 1, 2, 3 and 4.
    EXPECT_EQ(numbers.back(), 4u) << "numbered from 0 without gaps";
}

}  // namespace

namespace {

// Global because the print callback is a plain function that cannot capture a string. It collects
// the text of successive calls, so the test clears it before each part.
std::string gHistory;

// Takes printf-style arguments as the library passes them and appends the formatted piece;
// vsnprintf cuts a piece longer than 511 characters.
void CaptureHistory(u32 /*context*/, const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    gHistory += line;
}

TEST_F(ChannelTest, TheTraceHistoryIsDumpedWhileTheDriverHasOne) {
    ASSERT_EQ(LibmpInit("4.1.0", 0, CaptureHistory, 0), LIBMP_OK);
    // Drops whatever the initialisation printed, so that the comparison sees the dump alone.
    gHistory.clear();
    EXPECT_EQ(LibmpDumpTraceHistory(0), LIBMP_OK);
    // Entries are printed two to a line. The driver's three entries therefore make one full line
    // and one with a single entry, which still ends in a newline.
    EXPECT_EQ(gHistory,
              "TIME=[Day:Min:Hour:Sec]=[2:03:04:05] ID=9\n"
              "Idx Loc PT[0]->[3]  sc:usec   val1     |Idx Loc PT[0]->[3]  sc:usec   val1     \n"
              "=== === =========== ========= =========|=== === =========== ========= =========\n"
              "000 x40 01:02:03:00 07:001000 x0000abc0|01 x41 01:02:03:01 07:002000 x0000abc1\n"
              "002 x42 01:02:03:02 07:003000 x0000abc2\n");
    EXPECT_EQ(TraceHistoryExtension::Calls.load(), 2u) << "asked again until the driver has none";
    gHistory.clear();
    EXPECT_EQ(LibmpDumpTraceHistory(1), LIBMP_OK);  // no "Mpap" here: nothing printed
    EXPECT_EQ(LibmpDumpTraceHistory(2), LIBMP_OK);
    EXPECT_EQ(gHistory, "");
}

}  // namespace
