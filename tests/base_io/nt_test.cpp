// The Windows records at the offsets the classifiers read, IRP stack locations, and the kernel
// routines over the base's clock, counter and logs.
#include "base_io_support.h"
#include "nt/nt_io.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_kernel.h"

namespace {

// Fields are written by name and read back as raw bytes, so a change in packing or field order
// fails here before it misleads code that uses fixed offsets.
TEST(NtRecords, ClassifiersFindTheCdbAndSrbFieldsAtTheirWindowsOffsets) {
    SCSI_PASS_THROUGH spt{};
    spt.Cdb[0] = 0x3B;
    spt.Cdb[1] = 0x01;
    EXPECT_EQ(reinterpret_cast<u8*>(&spt)[36], 0x3B);
    // In the 32-bit layout the command block starts at byte 28, not 36, so its second byte is at
    // 29.
    SCSI_PASS_THROUGH32 spt32{};
    spt32.Cdb[1] = 0x5F;
    EXPECT_EQ(reinterpret_cast<u8*>(&spt32)[29], 0x5F);
    SCSI_REQUEST_BLOCK srb{};
    srb.Function = SRB_FUNCTION_RESET_BUS;
    srb.SrbFlags = SRB_CLASS_FLAGS_PAGING;
    u8* raw = reinterpret_cast<u8*>(&srb);
    EXPECT_EQ(raw[2], 0x12);
    EXPECT_EQ(raw[15], 0x40);  // the paging flag in the flags' top byte
    // Autosense-valid and queue-frozen are flag bits that share the status byte. The macro has to
    // strip them before the status can be compared.
    EXPECT_EQ(SRB_STATUS(SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN), SRB_STATUS_ERROR);
    // The device type is the upper 16 bits of a control code.
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(IOCTL_DISK_SET_DRIVE_LAYOUT), (ULONG)FILE_DEVICE_DISK);
    EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(IOCTL_STORAGE_QUERY_PROPERTY), (ULONG)FILE_DEVICE_MASS_STORAGE);
}

TEST(NtRecords, TheTopMostLocationIsTheCurrentOneAdvancedByStackCountMinusCurrentLocation) {
    IRP* irp = IoAllocateIrp(3, 0);
    ASSERT_NE(irp, nullptr);
    // A new packet stands one past its three locations, so there is no current location until the
    // first advance. The two advances below take the number to 3 and then 2.
    EXPECT_EQ(irp->CurrentLocation, 4);
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    // Fills the next lower location before advancing, the way a driver prepares the one beneath
    // it. After the second advance this is the current one.
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_SCSI;
    IoSetNextIrpStackLocation(irp);
    EXPECT_EQ(irp->CurrentLocation, 2);
    IO_STACK_LOCATION* current = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(current->MajorFunction, IRP_MJ_SCSI);
    // Higher locations lie at higher addresses. Here 3 - 2 = 1, so one element up is the topmost
    // location, where the read was stored.
    EXPECT_EQ(current[irp->StackCount - irp->CurrentLocation].MajorFunction, IRP_MJ_READ);
    IoFreeIrp(irp);
    EXPECT_EQ(IoAllocateIrp(0, 0), nullptr);
}

TEST(NtStrings, CountedStringsInitCopyCompareAndConvert) {
    UNICODE_STRING a;
    RtlInitUnicodeString(&a, u"Parameters");
    // Lengths count bytes, not characters: ten characters make 20, and the maximum adds two for
    // the terminator.
    EXPECT_EQ(a.Length, 20);
    EXPECT_EQ(a.MaximumLength, 22);
    UNICODE_STRING b;
    RtlInitUnicodeString(&b, u"PARAMETERS");
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, 1));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, 0));
    // The last argument turns case folding on or off. Without it the second letter decides, and
    // lower case sorts after upper case.
    EXPECT_GT(RtlCompareUnicodeString(&a, &b, 0), 0);
    UNICODE_STRING prefix;
    RtlInitUnicodeString(&prefix, u"Param");
    EXPECT_GT(RtlCompareUnicodeString(&a, &prefix, 1), 0);
    UNICODE_STRING empty;
    RtlInitUnicodeString(&empty, nullptr);
    EXPECT_EQ(empty.Length, 0);
    EXPECT_EQ(empty.Buffer, nullptr);

    // Twelve bytes, room for six of the ten characters.
    WCHAR room[6];
    UNICODE_STRING copy{0, sizeof room, room};
    RtlCopyUnicodeString(&copy, &a);
    EXPECT_EQ(copy.Length, sizeof room);  // truncated, no room for a terminator
    EXPECT_EQ(std::u16string(room, 6), u"Parame");
    RtlCopyUnicodeString(&copy, &prefix);
    EXPECT_EQ(copy.Length, 10);
    // The shorter copy leaves space, so a terminator is written over the e from the previous copy.
    EXPECT_EQ(room[5], 0);
    RtlCopyUnicodeString(&copy, nullptr);
    EXPECT_EQ(copy.Length, 0);
}

class NtKernel : public BaseIo {};

TEST_F(NtKernel, UnicodeToAnsiAllocatesFromTheBaseOrFillsTheCallersBuffer) {
    UNICODE_STRING name;
    // Seven characters: the accented letter has a one-byte ANSI form, 0xE9, while the last one has
    // none and becomes a question mark.
    RtlInitUnicodeString(&name, u"HOST-\u00e9\u4e2d");
    ANSI_STRING ansi{};
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &name, 1), STATUS_SUCCESS);
    EXPECT_EQ(ansi.Length, 7);
    EXPECT_STREQ(ansi.Buffer, "HOST-\xe9?");
    // The converted text is counted under this tag until it is freed, so a leak would show as a
    // count that stays at 1.
    EXPECT_EQ(TorvMemTagCount(TORV_TAG('R', 't', 'l', 'S')), 1u);
    RtlFreeAnsiString(&ansi);
    EXPECT_EQ(TorvMemTagCount(TORV_TAG('R', 't', 'l', 'S')), 0u);
    char small[4];
    // Four bytes hold three characters and the terminator. The overflow status therefore comes
    // with a usable, cut string.
    ANSI_STRING fixed{0, sizeof small, small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &name, 0), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "HOS");
}

TEST_F(NtKernel, DelaysRunOnTheBaseClock) {
    // The work item lives on the test's stack and the daemon reaches it by address, so it has to
    // finish before the test returns.
    struct Sleep {
        std::atomic<bool> Woke{false};
        TorvDaemonEntry Entry;
        static void Run(void* arg) {
            LARGE_INTEGER interval;
            // Intervals count units of 100 ns, so 10000000 of them make one second.
            interval.QuadPart = -10 * 10000000ll;  // 10 s, relative
            EXPECT_EQ(KeDelayExecutionThread(KernelMode, 0, &interval), STATUS_SUCCESS);
            static_cast<Sleep*>(arg)->Woke = true;
        }
    } sleep;
    TorvEnqueueForDaemon(&gLayers[0].Daemon, &sleep.Entry, Sleep::Run, &sleep);
    // The delay must have begun before the clock moves. Otherwise it would count from the later
    // time and still be asleep after the full ten seconds.
    TorvBaseWaitIdle();  // the daemon sleeps
    // Stops one nanosecond short, so the two steps together pin the exact moment of waking.
    TorvClockAdvance(10 * kSecondNs - 1);
    EXPECT_FALSE(sleep.Woke.load());
    TorvClockAdvance(1);
    EXPECT_TRUE(sleep.Woke.load());
    LARGE_INTEGER past;
    // Positive values are absolute times. This one must return at once, since nothing advances the
    // clock for it.
    past.QuadPart = 1;  // an absolute time already gone
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, 0, &past), STATUS_SUCCESS);
}

TEST_F(NtKernel, ThePerformanceCounterAndTracesComeFromTheBase) {
    TorvSetPerformanceCounter(0x123456789);
    LARGE_INTEGER frequency;
    EXPECT_EQ(KeQueryPerformanceCounter(&frequency).QuadPart, 0x123456789);
    EXPECT_EQ(frequency.QuadPart, 10000000);
    DbgPrint("What the heck is this function\n");
    bool found = false;
    // Searches the whole snapshot, because the log may hold other lines too.
    for (const TorvTraceLine& line : TorvLogTraceSnapshot()) {
        found = found || line.Text.find("What the heck is this function") != std::string::npos;
    }
    EXPECT_TRUE(found);
}

TEST(NtIo, TheControlDeviceOpensByNameAndAnUnknownNameIsNotFound) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Torvnet");
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0x1F01FF, &file, &device), STATUS_SUCCESS);
    ASSERT_NE(device, nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(device->Type, IO_TYPE_DEVICE);
    EXPECT_EQ(file->Type, IO_TYPE_FILE);
    EXPECT_EQ(file->DeviceObject, device);
    RtlInitUnicodeString(&name, u"\\DEVICE\\torvnet");
    FILE_OBJECT* again = nullptr;
    DEVICE_OBJECT* same = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, 0x1F01FF, &again, &same), STATUS_SUCCESS) << "names compare without case";
    EXPECT_EQ(same, device);

    // The list includes a longer name, a prefix and an empty name, so only a match of the whole
    // name may succeed.
    for (const WCHAR* unknown : {u"\\Device\\Torvnet2", u"\\Device\\Torv", u"\\Device\\Harddisk0\\Partition0", u""}) {
        RtlInitUnicodeString(&name, unknown);
        // Starting from known pointers shows that a failed lookup leaves both outputs as they
        // were.
        FILE_OBJECT* kept = file;
        DEVICE_OBJECT* keptDevice = device;
        EXPECT_EQ(IoGetDeviceObjectPointer(&name, 0x1F01FF, &kept, &keptDevice), STATUS_OBJECT_NAME_NOT_FOUND);
        EXPECT_EQ(kept, file);
        EXPECT_EQ(keptDevice, device);
    }
}

TEST_F(NtKernel, KeBugCheckExStopsWithItsCode) {
    // The death test runs the call in a child process, so the stop does not end the test run. The
    // code is expected as eight hexadecimal digits.
    EXPECT_DEATH(KeBugCheckEx(0xE2, 1, 2, 3, 4), "bug check 0x000000E2");
}

}  // namespace
