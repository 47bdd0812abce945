// Mp's directed SCSI command end to end: one command down one path, its outcome in the record
// (the SCSI failure is an answer, the command still succeeds), the 32-bit form, the refusals, and
// a user sender's data moved only through the copies from and to the caller's memory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mp_cmd_support.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

class MpIocmdDirectedIoTest : public MpCmdTest {
protected:
    // Arms one fault for one opcode on one path. Count = 1 means it hits a single command, so a
    // test can arm a second kind afterwards without the first interfering. SenseKey 0x05 and Asc
    // 0x24 are the values the tests look for again in the returned sense bytes.
    static void Fault(size_t path, int opcode, u32 kind) {
        SimFaultRule rule;
        rule.Scope = PathScope(path);
        rule.Opcode = opcode;
        rule.Kind = kind;
        rule.SenseKey = 0x05;
        rule.Asc = 0x24;
        rule.Count = 1;
        ASSERT_NE(SimAddFault(Net(), rule), 0u);
    }
};

TEST_F(MpIocmdDirectedIoTest, ACheckConditionAndATransportFailureAreReportedInTheRecord) {
    const size_t i = MpE2ePath(1, 0, 1);
    Fault(i, 0x00, SIM_FAULT_CHECK_CONDITION);
    auto io = DirectedCommand(i, {0x00, 0, 0, 0, 0, 0});
    // The command returns VYRE_OK although the device answered CHECK CONDITION: the status tells
    // whether the command could be carried out, the record tells how it went.
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_OK);
    // 62 is 2+4+8+16+32. A good data transfer gives 14 (2+4+8); 16 and 32 come on top here because
    // a sense length and sense bytes are reported too.
    EXPECT_EQ(io->validMask, 62u);
    EXPECT_EQ(io->scsiStatus, SCSISTAT_CHECK_CONDITION);
    // In fixed-format sense data the key is the low half of byte 2 and the additional code is byte
    // 12, so the length must reach past byte 12 before those bytes mean anything.
    ASSERT_GE(io->senseLength, 14u);
    EXPECT_EQ(io->sense[2] & 0x0F, 0x05);
    EXPECT_EQ(io->sense[12], 0x24);

    Fault(i, 0x00, SIM_FAULT_TRANSPORT);
    auto failed = DirectedCommand(i, {0x00, 0, 0, 0, 0, 0});
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, failed.get()), (u32)VYRE_OK);
    // Only the bit for cmdStatus is set, since no SCSI status came back from the device.
    EXPECT_EQ(failed->validMask, 2u);
    EXPECT_EQ(failed->cmdStatus, (u32)TORV_CMD_TRANSPORT_FAILED);
    EXPECT_EQ(failed->senseLength, 0u) << "nothing more is written";
}

TEST_F(MpIocmdDirectedIoTest, TheThirtyTwoBitFormCarriesTheSameCommand) {
    const size_t i = MpE2ePath(0, 0, 2);
    Fault(i, 0x00, SIM_FAULT_CHECK_CONDITION);
    // The zeroed record already holds a TEST UNIT READY, whose six CDB bytes are all 0, so only
    // the device and the CDB length need setting.
    MpDirectedIo32 io{};
    io.userDev = PathUserDev(i);
    io.cdbLength = 6;
    io.unused49[0] = 0x5A;
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io), (u32)VYRE_OK);
    EXPECT_EQ(io.validMask, 62u);
    EXPECT_EQ(io.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_GE(io.senseLength, 14u) << "the sense length comes back with the sense";
    EXPECT_EQ(io.sense[12], 0x24);
    EXPECT_EQ(io.unused49[0], 0x5A);

    // The last reserved byte must be zero. It stays set for the two size checks below, which still
    // answer VYRE_BAD_SIZE: a wrong length is refused before the contents are judged.
    io.reserved316[63] = 1;
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io), (u32)VYRE_BAD_ARGUMENT);
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io, sizeof io - 1), (u32)VYRE_BAD_SIZE);
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, &io, sizeof io + 1), (u32)VYRE_BAD_SIZE);
}

TEST_F(MpIocmdDirectedIoTest, ACommandThatCannotBeSentSafelyIsRefused) {
    const size_t i = MpE2ePath(1, 1, 3);
    // Each case spoils one thing in an otherwise valid command, so the refusal can only come from
    // that. The label "byte 387" is the last reserved byte, 324 + 63.
    const std::pair<const char*, void (*)(MpDirectedIo*)> cases[] = {
        {"unknown device", [](MpDirectedIo* io) { io->userDev = kMpCmdUnknownUserDev; }},
        {"byte 387", [](MpDirectedIo* io) { io->reserved324[63] = 1; }},
        {"CDB of 17 bytes", [](MpDirectedIo* io) { io->cdbLength = 17; }},
        {"CDB of no bytes", [](MpDirectedIo* io) { io->cdbLength = 0; }},
        {"data without an address", [](MpDirectedIo* io) { io->dataLength = 512; }},
        {"more data than the base copies",
         [](MpDirectedIo* io) {
             // One byte over the limit, with a nonzero address so that the missing-address refusal
             // cannot be the one that answers.
             io->dataLength = VYRE_CALLER_COPY_MAX + 1;
             io->dataAddress = 0x1000;
         }},
    };
    for (const auto& [what, spoil] : cases) {
        auto io = DirectedCommand(i, {0x00, 0, 0, 0, 0, 0});
        spoil(io.get());
        EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, io.get()), (u32)VYRE_BAD_ARGUMENT) << what;
        EXPECT_EQ(io->validMask, 0u) << what;
    }
    // A device that exists but is not one of Mp's paths gets a different status from an unknown
    // device number, which is a bad argument.
    auto foreign = DirectedCommand(MpE2ePath(1, 1, kMpE2eForeignLun), {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(Mp(MP_IOCMD_DIRECTED_IO, foreign.get()), (u32)VYRE_NO_SUCH_PATH);
}

// A user caller's memory as a carrier of user commands serves it: one buffer at an address of
// the caller's own, which this process need not have.
struct FakeCallerMemory {
    u64 Address = 0;
    std::vector<u8> Bytes;
    bool Readable = true;
    bool Writable = true;
    std::vector<u64> Asked;  // the addresses of every read and write

    // The whole range must lie inside the buffer. With Bytes one byte shorter than a block, a
    // full-block request at Address fails by that one byte.
    bool Covers(u64 address, u32 length) const {
        return address >= Address && address + length <= Address + Bytes.size();
    }
    static int Read(void* context, u64 address, void* to, u32 length) {
        auto* c = static_cast<FakeCallerMemory*>(context);
        // Recorded before the checks, so a refused access shows up in Asked as well.
        c->Asked.push_back(address);
        if (!c->Readable || !c->Covers(address, length)) {
            return -1;
        }
        std::memcpy(to, c->Bytes.data() + (address - c->Address), length);
        return 0;
    }
    static int Write(void* context, u64 address, const void* from, u32 length) {
        auto* c = static_cast<FakeCallerMemory*>(context);
        c->Asked.push_back(address);
        if (!c->Writable || !c->Covers(address, length)) {
            return -1;
        }
        std::memcpy(c->Bytes.data() + (address - c->Address), from, length);
        return 0;
    }
    // The context is this object's own address, so the object must not be copied or moved: a
    // copy's Memory would still serve the original's bytes.
    TorvCallerMemory Memory{Read, Write, this};
};

// Installs the caller's memory for the test's thread while it lives.
class CallerScope {
public:
    // Installing returns the carrier that was there before, and the destructor puts it back, so
    // scopes can nest. Declare the scope after the memory it points to, so that it ends first. A
    // null pointer installs no carrier.
    explicit CallerScope(const TorvCallerMemory* memory) : outer_(TorvCallerMemoryInstall(memory)) {}
    ~CallerScope() { TorvCallerMemoryInstall(outer_); }

private:
    const TorvCallerMemory* outer_;
};

constexpr u64 kCallerAddress = 0x00007F5500001000ull;

// User origin is what sends the data address through the installed carrier; Mp() in this file
// sends as the kernel, whose addresses are used directly.
u32 FromUser(void* record, u32 length) {
    return VyreIocmdFromOrigin("Mp", MP_IOCMD_DIRECTED_IO, record, length, VYRE_ORIGIN_USER);
}

TEST_F(MpIocmdDirectedIoTest, AUserSendersDataMovesThroughTheCallersMemory) {
    const size_t i = MpE2ePath(0, 1, 2);
    FakeCallerMemory caller;
    caller.Address = kCallerAddress;
    caller.Bytes.assign(kMpCmdBlock, 0);
    for (u32 b = 0; b < kMpCmdBlock; ++b) {
        // Neighbouring bytes differ (1, 8, 15, ...), so a shifted or partial copy would not
        // compare equal.
        caller.Bytes[b] = static_cast<u8>(b * 7 + 1);
    }
    const std::vector<u8> written = caller.Bytes;
    CallerScope scope(&caller.Memory);
    auto write = OneBlockCommand(i, true, 40, kCallerAddress);
    ASSERT_EQ(FromUser(write.get(), sizeof *write), (u32)VYRE_OK);
    EXPECT_EQ(write->validMask, 14u);
    EXPECT_EQ(write->bytesTransferred, kMpCmdBlock);

    // Overwritten so that a read that delivers nothing cannot pass. It goes down another path to
    // the same LUN.
    std::fill(caller.Bytes.begin(), caller.Bytes.end(), 0xEE);
    auto read = OneBlockCommand(MpE2ePath(1, 0, 2), false, 40, kCallerAddress);
    ASSERT_EQ(FromUser(read.get(), sizeof *read), (u32)VYRE_OK);
    EXPECT_EQ(read->bytesTransferred, kMpCmdBlock);
    EXPECT_EQ(caller.Bytes, written) << "the block written from the caller's memory comes back into it";
    // One copy per command, each starting at the address sent: the first reads the data out, the
    // second writes the data in.
    EXPECT_EQ(caller.Asked, (std::vector<u64>{kCallerAddress, kCallerAddress}));
    EXPECT_EQ(TorvMemTagCount(MP_PROFILE_MEM_TAG('D', 'd')), 0u) << "the command's own buffer is freed";
}

TEST_F(MpIocmdDirectedIoTest, AKernelSendersBufferIsItsOwnMemoryWhateverCarrierIsInstalled) {
    FakeCallerMemory caller;
    CallerScope scope(&caller.Memory);
    std::vector<u8> out(kMpCmdBlock), in(kMpCmdBlock, 0xEE);
    for (u32 b = 0; b < kMpCmdBlock; ++b) {
        out[b] = static_cast<u8>(b ^ 0x5C);
    }
    auto write = OneBlockCommand(MpE2ePath(0, 1, 1), true, 12, reinterpret_cast<uintptr_t>(out.data()));
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, write.get()), (u32)VYRE_OK);
    auto read = OneBlockCommand(MpE2ePath(1, 1, 1), false, 12, reinterpret_cast<uintptr_t>(in.data()));
    ASSERT_EQ(Mp(MP_IOCMD_DIRECTED_IO, read.get()), (u32)VYRE_OK);
    EXPECT_EQ(in, out);
    EXPECT_TRUE(caller.Asked.empty()) << "a kernel command's addresses are never the user caller's";
}

TEST_F(MpIocmdDirectedIoTest, TheThirtyTwoBitFormsAddressIsZeroExtendedAndComesBackAsSent) {
    const size_t i = MpE2ePath(0, 0, 1);
    FakeCallerMemory caller;
    // Sign extension would turn it into 0xFFFFFFFF80001000.
    caller.Address = 0x80001000u;  // above 2 GiB: sign extension would name another address
    caller.Bytes.assign(kMpCmdBlock, 0x11);
    CallerScope scope(&caller.Memory);
    auto wide = OneBlockCommand(i, false, 7, 0);
    MpDirectedIo32 io{};
    // Both forms share their layout up to dataAddress, so that part is copied whole; from the
    // address on the fields are set by hand.
    std::memcpy(&io, wide.get(), offsetof(MpDirectedIo32, dataAddress));
    io.dataAddress = 0x80001000u;
    io.direction = wide->direction;
    ASSERT_EQ(FromUser(&io, sizeof io), (u32)VYRE_OK);
    EXPECT_EQ(io.validMask, 14u);
    EXPECT_EQ(io.dataAddress, 0x80001000u);
    EXPECT_EQ(caller.Asked, (std::vector<u64>{0x80001000ull}));
    EXPECT_EQ(caller.Bytes, std::vector<u8>(kMpCmdBlock, 0)) << "the unwritten block reads as zero";
}

// Without a readable caller buffer nothing is sent; without a writable one the outcome is still
// in the record. With no carrier of the caller's memory at all, the copies fail the same way.
TEST_F(MpIocmdDirectedIoTest, ACallerBufferThatCannotBeReadOrWrittenFailsTheCopyCleanly) {
    const size_t i = MpE2ePath(1, 1, 1);
    struct Case {
        const char* what;
        bool write;
        bool carrier, readable, writable;
        u32 status, validMask;
    };
    const Case cases[] = {
        {"unreadable", true, true, false, true, VYRE_COPYIN_FAILED, 0},
        {"unwritable", false, true, true, false, VYRE_COPYOUT_FAILED, 14},
        {"outside the buffer", false, true, true, true, VYRE_COPYOUT_FAILED, 14},
        {"no carrier, data out", true, false, true, true, VYRE_COPYIN_FAILED, 0},
        {"no carrier, data in", false, false, true, true, VYRE_COPYOUT_FAILED, 14},
    };
    for (const Case& c : cases) {
        FakeCallerMemory caller;
        caller.Address = kCallerAddress;
        // One byte short of a block, so the copy-out runs past the end and must be refused whole.
        caller.Bytes.assign(std::strcmp(c.what, "outside the buffer") == 0 ? kMpCmdBlock - 1 : kMpCmdBlock, 0x5A);
        caller.Readable = c.readable;
        caller.Writable = c.writable;
        // Without a carrier the readable and writable flags play no part.
        CallerScope scope(c.carrier ? &caller.Memory : nullptr);
        auto io = OneBlockCommand(i, c.write, 3, kCallerAddress);
        EXPECT_EQ(FromUser(io.get(), sizeof *io), c.status) << c.what;
        EXPECT_EQ(io->validMask, c.validMask) << c.what;
        EXPECT_EQ(caller.Bytes[0], 0x5A) << c.what;
        // The path's hold must be given back after a failed copy too.
        EXPECT_EQ(PathOf(i)->holds, 0u) << c.what;
    }
    EXPECT_EQ(TorvMemTagCount(MP_PROFILE_MEM_TAG('D', 'd')), 0u);
}

}  // namespace
