// The base's own commands on a machine without drivers, where every native path is a disk of its
// own: the table's length checks, taking a path out and attaching it again, the native disks
// behind an id, the device-number command with the host's numbering, and the driver sets a
// machine boots.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "drivers.h"
#include "nt/nt_irp.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_machine.h"

namespace {

// Boots a machine with an empty driver set and a virtual clock for each fixture test, sends
// commands through Base() and compares the answers with the machine's tables of paths and native
// devices. A path index ties the helpers together: Path(i) gives bus, target and LUN, Attached(i)
// finds the device by them, and IdOf(i) and LibraryIdOf(i) give the two id forms a command takes.
// The MachineDrivers tests boot machines of their own, because the driver set is what they vary. A
// running machine has to be shut down before the next one boots.
class BaseCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        TorvMachineOptions options{};
        options.VirtualClock = 1;
        // The list is empty but not null: a null pointer would load the default driver set, as the
        // last test does.
        options.Drivers = &kNoDrivers;
        std::string error;
        ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    }
    void TearDown() override {
        // TearDown runs after a failed assertion too, so a callback installed by one test does not
        // stay for the next.
        TorvBaseSetDiskNumbering(nullptr);
        TorvMachineShutdown();
        // Counted after the shutdown, so memory that a command leaves behind fails the test that
        // sent it.
        EXPECT_EQ(TorvMemTotalCount(), 0u);
    }

    static u32 Base(u32 command, void* data, u32 length) {
        return VyreIocmd(VYRE_IOCMD_BASE_NAME, command, data, length);
    }
    template <typename T>
    static u32 Base(u32 command, T* record) {
        // Sends exactly the size of T, so T has to be the command's own record type or the length
        // check refuses the call.
        return Base(command, record, sizeof *record);
    }
    static const SimPathInfo& Path(size_t i) { return TorvMachinePaths()[i]; }
    // Looks the device up anew on each call: null after a removal, the new device after an attach.
    static TorvDev* Attached(size_t i) { return TorvBaseFindNative(Path(i).Bus, Path(i).TargetId, Path(i).LunId); }
    // The path's id as the base gives it to its native device.
    static UlkDeviceId IdOf(size_t i) { return Attached(i)->DeviceInfo->Id; }
    // The path's id as the management library builds it (the word at 56 set to 1).
    static UlkDeviceId LibraryIdOf(size_t i) {
        // Starts zeroed, so the gap at Id + 4 and all bytes not written below are 0. The word at
        // 56 is Id + 24, which puts Id at byte 32 of the record.
        UlkDeviceId id{};
        std::strncpy(id.Owner, "vyre", sizeof id.Owner - 1);
        id.Format = 1;
        id.Kind = ULK_DEVID_NATIVE;
        u32 one = 1;
        std::memcpy(id.Id + 0, &Path(i).Bus, sizeof(u32));
        std::memcpy(id.Id + 8, &Path(i).TargetId, sizeof(u64));
        std::memcpy(id.Id + 16, &Path(i).LunId, sizeof(u64));
        std::memcpy(id.Id + 24, &one, sizeof one);
        return id;
    }

    static const std::vector<std::string> kNoDrivers;
};
const std::vector<std::string> BaseCommandsTest::kNoDrivers;

TEST_F(BaseCommandsTest, EachCommandChecksItsLengthFirstAndTheUnusedOnesAreNotRecognised) {
    // One byte more than the largest record, so the call with length + 1 still describes memory
    // that exists: 33104 + 1 = 33105 bytes.
    static u8 buffer[sizeof(VyreNativeDeviceList) + 1];
    // The lengths are plain numbers instead of sizeof, so a record whose layout changes fails
    // here.
    const std::pair<u32, u32> commands[] = {
        {VYRE_IOC_ADD_DEVICE, 64},     {VYRE_IOC_REMOVE_DEVICE, 64}, {VYRE_IOC_DEVICE_NUMBER, 72},
        {VYRE_IOC_NATIVE_DEVICES, 33104}, {VYRE_IOC_RESTORE_PATH, 336},
    };
    for (const auto& [command, length] : commands) {
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(Base(command, buffer, length - 1), (u32)VYRE_BAD_SIZE) << command;
        EXPECT_EQ(Base(command, buffer, length + 1), (u32)VYRE_BAD_SIZE) << command;
        // The exact length only has to pass the length check; the zeroed record may still be
        // refused for another reason.
        EXPECT_NE(Base(command, buffer, length), (u32)VYRE_BAD_SIZE) << command;
        EXPECT_EQ(Base(command, nullptr, length), (u32)VYRE_BAD_ARGUMENT) << command;
    }
    // Sent with their proper lengths, so the refusal cannot come from a wrong size.
    const std::pair<u32, u32> unused[] = {
        {VYRE_IOC_CORE_CALL, VYRE_CORE_CALL_SIZE},
        {VYRE_IOC_SET_DEVICE_VALUE, sizeof(VyreDeviceValue)},
        {VYRE_IOC_SET_DEVICE_VALUE2, sizeof(VyreDeviceValue)},
        {VYRE_IOC_CLEAR_DEVICE_VALUE, sizeof(VyreDeviceValueClear)},
    };
    for (const auto& [command, length] : unused) {
        std::memset(buffer, 0, sizeof buffer);
        EXPECT_EQ(Base(command, buffer, length), (u32)VYRE_CMD_NOT_RECOGNIZED) << command;
    }
}

TEST_F(BaseCommandsTest, AnIdlePathIsTakenOutAndAttachedAgainUnderItsName) {
    // Id and name are copied before the removal, because Attached(3) is null afterwards and could
    // not be read.
    UlkDeviceId id = IdOf(3);
    std::string name = TorvDevToTorvUserDev(Attached(3))->Name;
    ASSERT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &id), (u32)VYRE_OK);
    EXPECT_EQ(Attached(3), nullptr);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &id), (u32)VYRE_NO_SUCH_PATH);

    // Removed by the base's id and attached by the library's: both forms have to name the same
    // path.
    UlkDeviceId library = LibraryIdOf(3);
    ASSERT_EQ(Base(VYRE_IOC_ADD_DEVICE, &library), (u32)VYRE_OK);
    ASSERT_NE(Attached(3), nullptr);
    // The new device goes back into slot 3, so path and native indexes still match.
    EXPECT_EQ(TorvMachineNatives()[3], Attached(3));
    EXPECT_EQ(TorvDevToTorvUserDev(Attached(3))->Name, name);
    EXPECT_EQ(Base(VYRE_IOC_ADD_DEVICE, &library), (u32)VYRE_OK) << "attached already";
    UlkDeviceId nowhere = LibraryIdOf(3);
    // Byte 0 is the low byte of the bus number on a little-endian machine: bus 0 would become 64.
    nowhere.Id[0] ^= 0x40;  // a bus without this path
    EXPECT_EQ(Base(VYRE_IOC_ADD_DEVICE, &nowhere), (u32)VYRE_NO_SUCH_PATH);
    UlkDeviceId volume = IdOf(3);
    // Only the kind changes. Adding refuses the kind itself, while removing looks for a volume and
    // finds none.
    volume.Kind = ULK_DEVID_CORV_VOLUME;
    EXPECT_EQ(Base(VYRE_IOC_ADD_DEVICE, &volume), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &volume), (u32)VYRE_NO_SUCH_VOLUME);
}

TEST_F(BaseCommandsTest, APathThatLeftTheHostIsNotAttachedAgain) {
    UlkDeviceId id = IdOf(5);
    ASSERT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &id), (u32)VYRE_OK);
    // The device is detached first, then the path leaves the host; the well-formed id now has
    // nothing to attach to.
    ASSERT_EQ(TorvMachineRemovePath(5), 0);
    EXPECT_EQ(Base(VYRE_IOC_ADD_DEVICE, &id), (u32)VYRE_NO_SUCH_PATH);
    EXPECT_NE(TorvMachineReattachPath(5), nullptr);
}

TEST_F(BaseCommandsTest, APathWithARequestOutstandingIsInUse) {
    const SimPathInfo& path = Path(2);
    // The rule covers this one path and leaves its request unanswered, which keeps it outstanding
    // for the removal below.
    SimFaultRule hang;
    hang.Scope = SimScope{SIM_SCOPE_PATH, path.Initiator, path.Array, path.Port, path.Lun};
    hang.Kind = SIM_FAULT_HANG;
    ASSERT_NE(SimAddFault(TorvMachineNetwork(), hang), 0u);

    IRP* irp = IoAllocateIrp(1, 0);
    // Makes the single stack location the current one, so the read can be filled in through it.
    IoSetNextIrpStackLocation(irp);
    u8 data[512];
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_READ;
    stack->Parameters.Read.Length = sizeof data;
    irp->UserBuffer = data;
    struct Done {
        static void Count(IRP*, NTSTATUS, void* count) { ++*static_cast<int*>(count); }
    };
    int done = 0;
    ASSERT_EQ(TorvHostSubmit(Attached(2), irp, TIRP_KIND_HOST, Done::Count, &done), STATUS_PENDING);
    // Lets the queued work run out, so a count of 0 means the request hangs and not that it has
    // yet to be handled.
    TorvBaseWaitIdle();
    ASSERT_EQ(done, 0);

    UlkDeviceId id = IdOf(2);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &id), (u32)VYRE_DELETE_REFUSED);
    EXPECT_NE(Attached(2), nullptr) << "a refused removal leaves the device as it was";
    // Cleared before the clock moves, so nothing sent from then on hangs. The clock counts
    // nanoseconds and goes one second past the default timeout, which ends the request without
    // real waiting.
    SimClearFaults(TorvMachineNetwork());
    TorvClockAdvance((TORV_DEFAULT_CMD_TIMEOUT_SECONDS + 1) * 1000000000ull);
    ASSERT_EQ(done, 1);
    EXPECT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &id), (u32)VYRE_OK);
    // Freed only after the completion was counted; until then the request is still in use, and it
    // points to data and done in this frame.
    IoFreeIrp(irp);
}

TEST_F(BaseCommandsTest, ThePathsNativeDiskIsNamedInBothIdForms) {
    for (UlkDeviceId id : {IdOf(1), LibraryIdOf(1)}) {
        auto list = std::make_unique<VyreNativeDeviceList>();
        // The 0xEE fill shows that the command itself writes the count and clears the unused
        // entries. The id goes in after the fill.
        std::memset(list.get(), 0xEE, sizeof *list);
        list->Id = id;
        ASSERT_EQ(Base(VYRE_IOC_NATIVE_DEVICES, list.get()), (u32)VYRE_OK);
        ASSERT_EQ(list->Count, 1u);
        char expected[32];
        // Eight hexadecimal digits with leading zeros: a UserDev of 0x1a gives \Device\0000001a.
        std::snprintf(expected, sizeof expected, "\\Device\\%08x", TorvDevToTorvUserDev(Attached(1))->UserDev);
        EXPECT_STREQ(list->Devices[0].Name, expected);
        EXPECT_EQ(list->Devices[1].Name[0], 0) << "the rest of the list is cleared";
    }
    auto list = std::make_unique<VyreNativeDeviceList>();
    list->Id = IdOf(1);
    list->Id.Kind = ULK_DEVID_CORV_VOLUME;
    EXPECT_EQ(Base(VYRE_IOC_NATIVE_DEVICES, list.get()), (u32)VYRE_NO_SUCH_VOLUME);
    list->Id = LibraryIdOf(1);
    ASSERT_EQ(Base(VYRE_IOC_REMOVE_DEVICE, &list->Id), (u32)VYRE_OK);
    EXPECT_EQ(Base(VYRE_IOC_NATIVE_DEVICES, list.get()), (u32)VYRE_NO_SUCH_PATH);
}

u32 gNumberings = 0;
// Gives only the first native device a disk number, and needs a running machine with at least one
// path.
void NumberDiskSeven() {
    ++gNumberings;
    TorvDev* first = TorvMachineNatives()[0];
    TorvBaseSetUserDevice(first, nullptr, 7);
}

TEST_F(BaseCommandsTest, DeviceNumbersComeFromTheHostsDiskNumbering) {
    u32 device = TorvDevToTorvUserDev(TorvMachineNatives()[0])->UserDev;
    VyreDeviceNumber query{};
    query.DeviceNumber = static_cast<i32>(device);
    // The side to be found is set to -1: here the disk number, further down the device number.
    query.DiskNumber = -1;
    ASSERT_EQ(Base(VYRE_IOC_DEVICE_NUMBER, &query), (u32)VYRE_OK);
    EXPECT_EQ(query.DiskNumber, -1) << "no numbering: no disk";

    TorvBaseSetDiskNumbering(NumberDiskSeven);
    query.DiskNumber = -1;
    ASSERT_EQ(Base(VYRE_IOC_DEVICE_NUMBER, &query), (u32)VYRE_OK);
    EXPECT_EQ(query.DiskNumber, 7);
    query.DeviceNumber = -1;
    query.DiskNumber = 7;
    ASSERT_EQ(Base(VYRE_IOC_DEVICE_NUMBER, &query), (u32)VYRE_OK);
    EXPECT_EQ(query.DeviceNumber, static_cast<i32>(device));
    // Both queries made after the callback was installed ran it; the first query came before.
    EXPECT_EQ(gNumberings, 2u);
}

// ---- Driver sets -------------------------------------------------------------------------------
TorvMachineOptions WithDrivers(const std::vector<std::string>* drivers) {
    // Only the pointer is stored, so the vector has to live until the boot has read it.
    TorvMachineOptions options{};
    options.VirtualClock = 1;
    options.Drivers = drivers;
    return options;
}

TEST(MachineDrivers, OnlyTheNamedDriversLoadInRegistrationOrder) {
    // Listed with JW first, yet Mp gets index 0: the order of this list does not decide the load
    // order.
    const std::vector<std::string> both{"VyreJW", "VyreMP"};
    TorvMachineOptions options = WithDrivers(&both);
    std::string error;
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    EXPECT_EQ(TorvBaseExtensionIndex(TorvBaseFindExtension("Mp")), 0u);
    EXPECT_EQ(TorvBaseExtensionIndex(TorvBaseFindExtension("JW")), 1u);
    TorvMachineShutdown();

    const std::vector<std::string> mp{"VyreMP"};
    options = WithDrivers(&mp);
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << error;
    EXPECT_EQ(TorvBaseExtensionCount(), 1u);
    EXPECT_NE(TorvBaseFindExtension("Mp"), nullptr);
    EXPECT_EQ(TorvBaseFindExtension("JW"), nullptr) << "a driver not in the set is not loaded";
    EXPECT_EQ(VyreIocmd("JW", 2, nullptr, 0), (u32)VYRE_NO_SUCH_EXTENSION);
    TorvMachineShutdown();
    EXPECT_EQ(TorvMemTotalCount(), 0u);
}

TEST(MachineDrivers, AnUnknownServiceNameIsAnErrorAtBoot) {
    // The valid name comes first, so the count of 0 below shows that it was not left loaded when
    // the second one failed.
    const std::vector<std::string> names{"VyreMP", "VyreNope"};
    TorvMachineOptions options = WithDrivers(&names);
    std::string error;
    EXPECT_NE(TorvMachineBoot(&options, &error), 0);
    EXPECT_NE(error.find("VyreNope"), std::string::npos) << error;
    EXPECT_EQ(TorvBaseExtensionCount(), 0u) << "nothing booted";
    options = WithDrivers(nullptr);
    ASSERT_EQ(TorvMachineBoot(&options, &error), 0) << "every driver of the build: " << error;
    // Drivers that load only when named are left out of the expected count; each other one adds 1.
    u32 loadedByDefault = 0;
    for (u32 i = 0; i < TorvMachineDriverCount; ++i)
        loadedByDefault += !TorvMachineDriverNamedOnly(TorvMachineDrivers[i].ServiceName);
    EXPECT_EQ(TorvBaseExtensionCount(), loadedByDefault);
    TorvMachineShutdown();
}

}  // namespace
