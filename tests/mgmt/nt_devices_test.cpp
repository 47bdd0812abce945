// The native object namespace as the array modules' device layer reaches it: the entry points
// found by name in ntdll, a disk opened as "\Device\HarddiskN\Partition0", "\??\PhysicalDriveN"
// or its physical-device-object name, and a pass-through INQUIRY in the 32-bit layout, the
// device number and the SCSI address read through it, agreeing with the host's disk list.
#include <cstring>
#include <string>

#include "nt/nt_ioctl.h"
#include "nt/nt_scsi.h"
#include "torv_test_host.h"
#include "win32/win_disk.h"
#include "win32/win_ntdll.h"

namespace {

// Looks up four ntdll entry points during set-up and drives disks through them: a path becomes a
// counted wide string and object attributes, is opened to a handle, queried with DeviceIoControl
// and closed again. The tests compare the answers with the control interface's disk list and with
// the host fixture's native device objects, so a disk is seen from two sides. The entry points are
// fixture members, so SetUp must have run before Open or a status conversion. The last test covers
// refusals: names that reach no disk, and lookups of an export and of a module that yield null.
typedef NTSTATUS (*NtOpenFileProc)(HANDLE*, ACCESS_MASK, OBJECT_ATTRIBUTES*, IO_STATUS_BLOCK*, ULONG, ULONG);
typedef NTSTATUS (*NtCloseProc)(HANDLE);
typedef void (*RtlInitUnicodeStringProc)(UNICODE_STRING*, LPCWSTR);
typedef ULONG (*RtlNtStatusToDosErrorProc)(NTSTATUS);

// The request buffer of the device layer's INQUIRY: the 32-bit record, sense at 48, data at 80.
struct InquiryRequest {
    SCSI_PASS_THROUGH32 Header;
    // Fills the gap between the 44-byte header and the sense bytes at 48; the byte arrays after it
    // need no alignment, so the offsets follow directly: 44 + 4 = 48, 48 + 32 = 80.
    u8 Pad[4];
    u8 Sense[32];
    u8 Data[255];
};
// Is 80 + 255 = 335. sizeof InquiryRequest is no substitute, because the header's alignment can
// add tail padding after Data.
#define INQUIRY_EXCHANGED 335u  // the bytes of the request up to the end of its data
// The offsets are sent to the driver inside the header, so a change of layout has to stop the
// build here.
static_assert(offsetof(InquiryRequest, Sense) == 48);
static_assert(offsetof(InquiryRequest, Data) == 80);

class NtDevicesTest : public TestHostTest {
protected:
    void SetUp() override {
        TestHostTest::SetUp();
        HMODULE ntdll = GetModuleHandleW(u"NTDLL.DLL");
        ASSERT_NE(ntdll, nullptr);
        // GetProcAddress gives an untyped pointer, so each typedef has to match the real
        // signature; the compiler cannot check the cast.
        open_ = reinterpret_cast<NtOpenFileProc>(GetProcAddress(ntdll, "NtOpenFile"));
        close_ = reinterpret_cast<NtCloseProc>(GetProcAddress(ntdll, "NtClose"));
        init_ = reinterpret_cast<RtlInitUnicodeStringProc>(GetProcAddress(ntdll, "RtlInitUnicodeString"));
        toDos_ = reinterpret_cast<RtlNtStatusToDosErrorProc>(GetProcAddress(ntdll, "RtlNtStatusToDosError"));
        ASSERT_TRUE(open_ != nullptr && close_ != nullptr && init_ != nullptr && toDos_ != nullptr);
    }

    // Opens as the device layer does: access 0x100003, both shares, synchronous alertable.
    NTSTATUS Open(const std::string& path, HANDLE* handle) {
        // Widens byte by byte, which is right for ASCII names such as these. The string must
        // outlive the open call, since RtlInitUnicodeString stores a pointer to its characters and
        // copies nothing.
        std::u16string wide(path.begin(), path.end());
        UNICODE_STRING name;
        init_(&name, wide.c_str());
        OBJECT_ATTRIBUTES attributes{};
        // The length given is that of the 32-bit record, not sizeof the structure in this build.
        attributes.Length = OBJECT_ATTRIBUTES32_SIZE;
        attributes.ObjectName = &name;
        // Lets the tests spell a path as harddisk or HARDDISK and still reach the same object.
        attributes.Attributes = OBJ_CASE_INSENSITIVE;
        IO_STATUS_BLOCK io{};
        // The three rights add up to 0x100000 + 1 + 2 = 0x100003. SYNCHRONIZE has to be among
        // them, because synchronous I/O on the handle waits on it.
        NTSTATUS status = open_(handle, SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA, &attributes, &io,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SYNCHRONOUS_IO_ALERT);
        if (NT_SUCCESS(status)) {
            // A device is opened and never created, so success must also report FILE_OPENED. On
            // failure the block is not looked at.
            EXPECT_EQ(io.Information, (ULONG_PTR)FILE_OPENED);
        }
        return status;
    }

    // Returns whether the control call itself succeeded; the disk's own verdict is in
    // Header.ScsiStatus and has to be checked separately.
    static bool Inquiry(HANDLE disk, InquiryRequest* request) {
        std::memset(request, 0, sizeof *request);
        request->Header.Length = sizeof(SCSI_PASS_THROUGH32);
        request->Header.CdbLength = 6;
        request->Header.SenseInfoLength = 32;
        request->Header.DataIn = SCSI_IOCTL_DATA_IN;
        request->Header.DataTransferLength = 255;
        request->Header.TimeOutValue = 15;
        // Both offsets count from the start of the buffer, which is why one block can carry
        // header, sense and data.
        request->Header.DataBufferOffset = offsetof(InquiryRequest, Data);
        request->Header.SenseInfoOffset = offsetof(InquiryRequest, Sense);
        // A six-byte INQUIRY: opcode 0x12, with the allocation length in byte 4. Its 255 agrees
        // with DataTransferLength, so the disk is not asked for more than Data holds.
        const u8 cdb[6] = {0x12, 0, 0, 0, 255, 0};
        std::memcpy(request->Header.Cdb, cdb, sizeof cdb);
        DWORD returned = 0;
        // The same buffer goes in and comes out. Just the header is sent, while the output length
        // reaches to the end of Data, so the sense and inquiry bytes can be returned.
        return DeviceIoControl(disk, IOCTL_SCSI_PASS_THROUGH, request, sizeof(SCSI_PASS_THROUGH32), request,
                               INQUIRY_EXCHANGED, &returned, nullptr) != FALSE;
    }

    // INQUIRY text is padded with blanks and has no terminator, so the length is passed in. "ABC"
    // in eight bytes has its last non-blank at index 2 and keeps 3 characters; for a field of
    // blanks npos + 1 wraps to 0 and the result is empty.
    static std::string Field(const u8* bytes, size_t length) {
        std::string text(reinterpret_cast<const char*>(bytes), length);
        return text.substr(0, text.find_last_not_of(' ') + 1);
    }

    NtOpenFileProc open_ = nullptr;
    NtCloseProc close_ = nullptr;
    RtlInitUnicodeStringProc init_ = nullptr;
    RtlNtStatusToDosErrorProc toDos_ = nullptr;
};

// The result points into the vector, so it is valid just as long as the caller keeps that vector
// unchanged.
const TorvDiskEntry* EntryOf(const std::vector<TorvDiskEntry>& disks, u32 number) {
    for (const TorvDiskEntry& entry : disks)
        if (entry.DiskNumber == number)
            return &entry;
    return nullptr;
}

TEST_F(NtDevicesTest, EveryListedDiskAnswersItsInquiryNumberAndAddressThroughItsNativePath) {
    std::vector<TorvDiskEntry> disks = TorvControlListDisks();
    // Walks the LUNs as one unbroken range, both ends included; a LUN in between without a listed
    // disk fails the test.
    for (u64 lun = kHostNasLun; lun <= kHostForeignLun; ++lun) {
        SCOPED_TRACE("LUN " + std::to_string(lun));
        const TorvDiskEntry* entry = EntryOf(disks, host_.DiskOf(lun));
        ASSERT_NE(entry, nullptr);
        HANDLE disk = nullptr;
        ASSERT_EQ(Open("\\Device\\harddisk" + std::to_string(entry->DiskNumber) + "\\Partition0", &disk),
                  STATUS_SUCCESS);
        InquiryRequest inquiry;
        ASSERT_TRUE(Inquiry(disk, &inquiry)) << GetLastError();
        EXPECT_EQ(inquiry.Header.ScsiStatus, SCSISTAT_GOOD);
        EXPECT_EQ(inquiry.Header.Length, sizeof(SCSI_PASS_THROUGH32)) << "the record comes back in the layout sent";
        // Standard INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to
        // 31.
        EXPECT_EQ(Field(inquiry.Data + 8, 8), entry->Vendor);
        EXPECT_EQ(Field(inquiry.Data + 16, 16), entry->Product);

        STORAGE_DEVICE_NUMBER number{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &number, sizeof number,
                                    &returned, nullptr));
        EXPECT_EQ(returned, sizeof number);
        EXPECT_EQ(number.DeviceNumber, entry->DiskNumber);

        // The address of the path the disk stands on: port and path from the bus, target, LUN.
        SCSI_ADDRESS address{};
        ASSERT_TRUE(DeviceIoControl(disk, IOCTL_SCSI_GET_ADDRESS, nullptr, 0, &address, sizeof address, &returned,
                                    nullptr));
        EXPECT_EQ(returned, sizeof address);
        UlkNativeId nexus;
        // The native id is kept as raw bytes, so it is copied into the structure instead of being
        // read through a cast pointer.
        std::memcpy(&nexus, host_.Natives.at(lun)->DeviceInfo->Id.Id, sizeof nexus);
        EXPECT_EQ(address.Length, sizeof address);
        // The low byte of Bus is the port and the rest is the path: a Bus of 0x0102 would give
        // port 2 and path 1.
        EXPECT_EQ(address.PortNumber, nexus.Bus & 0xFF);
        EXPECT_EQ(address.PathId, nexus.Bus >> 8);
        EXPECT_EQ(address.TargetId, nexus.Target & 0xFF);
        EXPECT_EQ(address.Lun, lun);
        EXPECT_EQ(close_(disk), STATUS_SUCCESS);
    }
}

TEST_F(NtDevicesTest, TheDosNamespaceAndTheObjectNameReachTheSameDisk) {
    u32 number = host_.DiskOf(kHostForeignLun);
    char object[64];
    TorvBaseNativeObjectName(host_.Natives.at(kHostForeignLun), object, sizeof object);
    // The third name is in capitals, so this loop also checks that case does not matter.
    for (const std::string& name : {"\\??\\PhysicalDrive" + std::to_string(number), std::string(object),
                                    "\\DEVICE\\HARDDISK" + std::to_string(number) + "\\PARTITION0"}) {
        SCOPED_TRACE(name);
        HANDLE disk = nullptr;
        ASSERT_EQ(Open(name, &disk), STATUS_SUCCESS);
        STORAGE_DEVICE_NUMBER answer{};
        DWORD returned = 0;
        ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &answer, sizeof answer,
                                    &returned, nullptr));
        EXPECT_EQ(answer.DeviceNumber, number);
        close_(disk);
    }
    // A NAS disk is the NAS driver's device: its name is no native's.
    TorvDev* top = TorvBaseDeviceUpper(host_.Natives.at(kHostNasLun));
    ASSERT_NE(top, nullptr);
    HANDLE nas = nullptr;
    // The NAS name ends in the user device number as eight lower-case hex digits with leading
    // zeros, so 0x1a becomes 0000001a. The lambda is called on the spot to build that suffix.
    ASSERT_EQ(Open("\\Device\\TorvDisk" + [&] {
                  char hex[16];
                  std::snprintf(hex, sizeof hex, "%08x", TorvDevToTorvUserDev(top)->UserDev);
                  return std::string(hex);
              }(), &nas), STATUS_SUCCESS);
    close_(nas);
}

TEST_F(NtDevicesTest, ANameThatIsNoDiskFailsWithAStatusTheLayerConverts) {
    struct Case {
        const char* Name;
        NTSTATUS Status;
        ULONG Error;
    };
    // A missing disk number, another partition or a name without a number fails as an unknown
    // name; a name that does not start at the root backslash fails as a bad path, with a different
    // Win32 error.
    const Case cases[] = {
        {"\\Device\\Harddisk999\\Partition0", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\Device\\Harddisk0\\Partition1", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\Device\\Harddisk\\Partition0", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"\\??\\PhysicalDrive999", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {"harddisk0", STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        HANDLE disk = nullptr;
        NTSTATUS status = Open(c.Name, &disk);
        EXPECT_EQ(status, c.Status) << c.Name;
        EXPECT_EQ(toDos_(status), c.Error) << c.Name;
    }
    // The module is found under a lower-case name here and an upper-case one in SetUp. The error
    // is read before any other lookup can replace it.
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "NtCreateFile"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), nullptr);
}

}  // namespace
