// The Windows request hooks: classification of host requests into request classes, as a table
// over IRP majors, SRB functions and opcodes, pass-through controls in both layouts and usage
// notifications; and the saved outcome of a request that goes to several paths.
#include <cstring>
#include <memory>
#include <string>

#include "mp_test_support.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"

using namespace mp;

namespace {

// Tags the tests use with TorvMemTagCount to count live blocks: the first for a registration's
// list copy, the second for an arrival record's usage counters.
#define MP_TEST_TAG_PR_OUT TORV_TAG('M', 'p', 'P', 'r')
#define MP_TEST_TAG_USAGE TORV_TAG('M', 'p', 'U', 's')

// A host request as it reaches the extension: an IRP with one current stack location and,
// for IRP_MJ_SCSI, its request block; and the request's MpTirp as MpStart leaves it.
class MpHostRequest {
public:
    // A new IRP stands one past its stack locations, so it must step to its single location before
    // stack() can be used. After this the current location is 1, the only valid one. Members with
    // initializers are already zero when the body runs; tirp_ has none and is cleared here before
    // its host request is set.
    explicit MpHostRequest(MpDevice* arrival) : irp_(IoAllocateIrp(1, 0)) {
        IoSetNextIrpStackLocation(irp_);
        std::memset(&tirp_, 0, sizeof tirp_);
        tirp_.HostRequest = irp_;
        r_.tirp = &tirp_;
        r_.arrival = arrival;
    }
    // Extras go first, while the IRP and SRB the request refers to still exist. A test may have
    // freed them already, as the parameter list test does, so this call can be the second one for
    // the same request.
    ~MpHostRequest() {
        MpPlatformFreeExtras(&r_);
        IoFreeIrp(irp_);
    }
    IRP* irp() { return irp_; }
    IO_STACK_LOCATION* stack() { return IoGetCurrentIrpStackLocation(irp_); }
    SCSI_REQUEST_BLOCK* srb() { return &srb_; }
    MpTirp* r() { return &r_; }
    Tirp* tirp() { return &tirp_; }

    // Fields not set here keep the zeros the member was created with, so a test sets only what its
    // case is about.
    SCSI_REQUEST_BLOCK* Srb(UCHAR function) {
        stack()->MajorFunction = IRP_MJ_SCSI;
        stack()->Parameters.Scsi.Srb = &srb_;
        srb_.Length = sizeof srb_;
        srb_.Function = function;
        return &srb_;
    }
    // The CDB length is the number of bytes listed, so {0x28} makes a one-byte CDB whose remaining
    // bytes are zero. Nothing limits the list here; it must fit the SRB's 16-byte CDB.
    SCSI_REQUEST_BLOCK* Scsi(std::initializer_list<u8> cdb, u32 transferLength = 0) {
        Srb(SRB_FUNCTION_EXECUTE_SCSI);
        srb_.CdbLength = static_cast<UCHAR>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), srb_.Cdb);
        srb_.DataTransferLength = transferLength;
        return &srb_;
    }
    // The defaults give a control with no input buffer at all, which the pass-through code must
    // accept too. The buffer is the caller's and must outlive the classification.
    void Ioctl(u32 code, void* buffer = nullptr, u32 inputLength = 0) {
        stack()->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        stack()->Parameters.DeviceIoControl.IoControlCode = code;
        stack()->Parameters.DeviceIoControl.InputBufferLength = inputLength;
        irp_->AssociatedIrp.SystemBuffer = buffer;
    }
    // InPath true announces a use of the device and false withdraws it; the usage counters move up
    // or down accordingly.
    void Usage(DEVICE_USAGE_NOTIFICATION_TYPE type, bool inPath) {
        stack()->MajorFunction = IRP_MJ_PNP;
        stack()->MinorFunction = IRP_MN_DEVICE_USAGE_NOTIFICATION;
        stack()->Parameters.UsageNotification.Type = type;
        stack()->Parameters.UsageNotification.InPath = inPath ? 1 : 0;
    }

private:
    // r_ points at tirp_, and the stack location points at srb_ once Srb() has run, so the object
    // has to stay where it was built while the request is in use.
    IRP* irp_;
    Tirp tirp_;
    SCSI_REQUEST_BLOCK srb_{};
    MpTirp r_{};
};

// The class flags a classification set, as text.
std::string Classes(const MpTirp* r) {
    std::string out;
    auto add = [&out](bool set, const char* name) {
        if (set) {
            out += out.empty() ? "" : " ";
            out += name;
        }
    };
    add(r->localOnly, "localOnly");
    add(r->deadOk, "deadOk");
    add(r->everyPath, "everyPath");
    add(r->noRetest, "noRetest");
    add(r->control, "control");
    add(r->succeedUnsent, "succeedUnsent");
    add(r->keepResult, "keepResult");
    add(r->scsi2, "scsi2");
    add(r->scsi2Release, "release");
    add(r->isRead, "isRead");
    add(r->readWrite, "readWrite");
    add(r->cdb != nullptr, "cdb");
    add(r->prOutList != nullptr, "prOutList");
    // The record holds the opposite sense: notPaging is 0 in a fresh MpTirp. A request nobody
    // classified would therefore read "paging", and an expected empty string also proves that the
    // classification set notPaging.
    add(r->notPaging == 0, "paging");
    return out;
}

// Flags in the order Classes() writes them. localOnly comes before all of these, which is why the
// WMI row can simply put it in front.
const char* const kEveryPath = "deadOk everyPath noRetest control keepResult";

class MpClassifyTest : public MpBaseTest {
protected:
    // Shared by the requests of one test, so its usage counters add up across them, while each
    // request's flags start from zero.
    MpDevice arrival_{};
    void TearDown() override {
        // The classification allocates the counters but nothing in a request's cleanup releases
        // them, so the fixture does. They stay null in tests that send no request that counts
        // usage.
        if (arrival_.usage != nullptr) {
            TorvPlatformFree(arrival_.usage);
        }
        MpBaseTest::TearDown();
    }
};

// One SRB function with the text Classes() should give for it; what only labels a failure.
struct SrbCase {
    const char* what;
    UCHAR function;
    std::string classes;
};

TEST_F(MpClassifyTest, SrbFunctionsGiveTheirClasses) {
    TorvSetTraceThreshold(VYRE_LOG_TRACE);  // the WMI request's debug print is a level-4 trace
    // The rows fall into groups: no class at all, the local path only, or every path. The two
    // queue functions among the local ones also carry succeedUnsent, and WMI is the one row that
    // is both localOnly and everyPath.
    const SrbCase cases[] = {
        {"CLAIM_DEVICE", SRB_FUNCTION_CLAIM_DEVICE, ""},
        {"IO_CONTROL", SRB_FUNCTION_IO_CONTROL, "localOnly control"},
        {"RECEIVE_EVENT", SRB_FUNCTION_RECEIVE_EVENT, "localOnly control"},
        {"RELEASE_QUEUE", SRB_FUNCTION_RELEASE_QUEUE, "localOnly control succeedUnsent"},
        {"FLUSH_QUEUE", SRB_FUNCTION_FLUSH_QUEUE, "localOnly control succeedUnsent"},
        {"SHUTDOWN", SRB_FUNCTION_SHUTDOWN, kEveryPath},
        {"FLUSH", SRB_FUNCTION_FLUSH, kEveryPath},
        {"ABORT_COMMAND", SRB_FUNCTION_ABORT_COMMAND, kEveryPath},
        {"RELEASE_RECOVERY", SRB_FUNCTION_RELEASE_RECOVERY, kEveryPath},
        {"RESET_BUS", SRB_FUNCTION_RESET_BUS, kEveryPath},
        {"RESET_DEVICE", SRB_FUNCTION_RESET_DEVICE, kEveryPath},
        {"TERMINATE_IO", SRB_FUNCTION_TERMINATE_IO, kEveryPath},
        {"LOCK_QUEUE", SRB_FUNCTION_LOCK_QUEUE, kEveryPath},
        {"UNLOCK_QUEUE", SRB_FUNCTION_UNLOCK_QUEUE, kEveryPath},
        {"REMOVE_DEVICE", SRB_FUNCTION_REMOVE_DEVICE, ""},
        {"WMI", SRB_FUNCTION_WMI, std::string("localOnly ") + kEveryPath},
    };
    for (const SrbCase& c : cases) {
        // A new request for each row, so that no flag of the row before can show up in this one.
        MpHostRequest request(&arrival_);
        request.Srb(c.function);
        EXPECT_EQ(MpPlatformClassify(request.r()), 0) << c.what;
        EXPECT_EQ(Classes(request.r()), c.classes) << c.what;
    }
    EXPECT_EQ(MpTraceLinesWith("What the heck is this function").size(), 1u) << "the WMI request only";
    // Every-path SRBs, SHUTDOWN and FLUSH among them, leave the usage counters unallocated. It is
    // the device requests, such as a flush IRP, that allocate them.
    EXPECT_EQ(arrival_.usage, nullptr);
}

// The cdb member only refers to its bytes. They live as long as the local table that is
// brace-initialised with them, so a row must not be copied out to outlive it.
struct ScsiCase {
    const char* what;
    std::initializer_list<u8> cdb;
    ULONG irpFlags;
    std::string classes;
    // The request's transfer length for reads and writes, and 0 for the other opcodes even when
    // their SRB has a length.
    i32 xferBytes;
};

TEST_F(MpClassifyTest, ExecuteScsiIsClassifiedByItsOpcode) {
    // Many rows give the opcode alone, since that is enough to decide reads, writes and
    // reservations. PERSISTENT RESERVE OUT also depends on byte 1, compared whole: 0x26 has 6 in
    // its low five bits, the action of REGISTER AND IGNORE, yet the row expects no class because
    // the upper bits are not masked away.
    const ScsiCase cases[] = {
        {"READ(6)", {0x08, 0, 0, 0, 8, 0}, 0, "isRead readWrite", 4096},
        {"READ(10)", {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 0, "isRead readWrite", 4096},
        {"READ(16)", {0x88}, 0, "isRead readWrite", 4096},
        {"WRITE(6)", {0x0A}, 0, "readWrite", 4096},
        {"WRITE(10)", {0x2A}, 0, "readWrite", 4096},
        {"WRITE(16)", {0x8A}, 0, "readWrite", 4096},
        {"paging READ(10)", {0x28}, IRP_PAGING_IO, "isRead readWrite paging", 4096},
        {"synchronous paging WRITE(10)", {0x2A}, IRP_SYNCHRONOUS_PAGING_IO, "readWrite paging", 4096},
        {"INQUIRY", {0x12, 0, 0, 0, 0xFF, 0}, 0, "", 0},
        {"TEST UNIT READY", {0x00}, 0, "", 0},
        {"RESERVE(6)", {0x16}, 0, "scsi2", 0},
        {"RELEASE(6)", {0x17}, 0, "scsi2 release", 0},
        {"WRITE BUFFER", {0x3B, 0x01, 0x11, 0, 0x12, 0x34}, 0, "cdb", 0},
        {"READ BUFFER", {0x3C, 0x01, 0x00, 0, 0x12, 0x34}, 0, "cdb", 0},
        {"PR OUT REGISTER", {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, 0, "cdb prOutList", 0},
        {"PR OUT REGISTER AND IGNORE", {0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0}, 0, "cdb prOutList", 0},
        {"PR OUT with service action byte 0x26", {0x5F, 0x26}, 0, "", 0},
        {"PR OUT RESERVE", {0x5F, 0x01}, 0, "", 0},
    };
    for (const ScsiCase& c : cases) {
        MpHostRequest request(&arrival_);
        u8 list[24] = {};
        SCSI_REQUEST_BLOCK* srb = request.Scsi(c.cdb, 4096);
        // Registrations need a real list to copy, so each 0x5F row gets 24 bytes, replacing the
        // 4096 passed above.
        if (c.cdb.begin()[0] == 0x5F) {
            srb->DataBuffer = list;
            srb->DataTransferLength = sizeof list;
        } else if (c.xferBytes == 0) {
            // A length other than zero, so that an expected xferBytes of 0 shows that the opcode
            // kept it out and not that there was nothing to take.
            srb->DataTransferLength = 255;
        }
        request.irp()->Flags = c.irpFlags;
        EXPECT_EQ(MpPlatformClassify(request.r()), 0) << c.what;
        EXPECT_EQ(Classes(request.r()), c.classes) << c.what;
        EXPECT_EQ(request.r()->xferBytes, c.xferBytes) << c.what;
        if (request.r()->cdb != nullptr) {
            // The kept CDB is a pointer into the SRB and not a copy, so it is good only as long as
            // the SRB is.
            EXPECT_EQ(request.r()->cdb, srb->Cdb) << c.what;
        }
    }
}

TEST_F(MpClassifyTest, ARegistrationKeepsACopyOfItsParameterList) {
    MpHostRequest request(&arrival_);
    u8 list[32];
    // Byte i holds i + 1, so no byte is zero and each differs from the others. A zero in the copy
    // can then only be padding, and a shifted copy would not compare equal.
    for (u32 i = 0; i < sizeof list; i++) {
        list[i] = static_cast<u8>(i + 1);
    }
    SCSI_REQUEST_BLOCK* srb = request.Scsi({0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0});
    srb->DataBuffer = list;
    srb->DataTransferLength = 20;  // shorter than a list: the rest reads as zero
    ASSERT_EQ(MpPlatformClassify(request.r()), 0);
    ASSERT_NE(request.r()->prOutList, nullptr);
    EXPECT_EQ(std::memcmp(request.r()->prOutList, list, 20), 0);
    // The host buffer holds 21 to 24 at these offsets, so zeros prove that the copy stopped at the
    // transfer length of 20 and did not read on to the full 24.
    for (u32 i = 20; i < 24; i++) {
        EXPECT_EQ(request.r()->prOutList[i], 0) << i;
    }
    list[0] = 0xEE;
    EXPECT_EQ(request.r()->prOutList[0], 1) << "a copy, not the host's buffer";
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_PR_OUT), 1u);
    // Freeing must also clear the pointer, because the request's destructor calls the same
    // function again at the end of the test.
    MpPlatformFreeExtras(request.r());
    EXPECT_EQ(request.r()->prOutList, nullptr);
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_PR_OUT), 0u);
}

TEST_F(MpClassifyTest, ARegistrationWithoutABufferKeepsAZeroList) {
    MpHostRequest request(&arrival_);
    SCSI_REQUEST_BLOCK* srb = request.Scsi({0x5F, 0x06, 0, 0, 0, 0, 0, 0, 24, 0});
    // The SRB claims 24 bytes but has no buffer. The registration must still get a list of its
    // own, all zero, without reading through the null pointer.
    srb->DataBuffer = nullptr;
    srb->DataTransferLength = 24;
    ASSERT_EQ(MpPlatformClassify(request.r()), 0);
    ASSERT_NE(request.r()->prOutList, nullptr);
    const u8 zero[24] = {};
    EXPECT_EQ(std::memcmp(request.r()->prOutList, zero, sizeof zero), 0);
}

struct IoctlCase {
    const char* what;
    u32 code;
    std::string classes;
};

TEST_F(MpClassifyTest, DeviceControlsGiveTheirClasses) {
    // None of these requests has an input buffer. That matters for the last row: a pass-through
    // normally yields a CDB, but with no record to read it from it gets no class and is still
    // accepted.
    const IoctlCase cases[] = {
        {"SCSI_RESCAN_BUS", IOCTL_SCSI_RESCAN_BUS, kEveryPath},
        {"STORAGE_RESET_BUS", IOCTL_STORAGE_RESET_BUS, kEveryPath},
        {"STORAGE_BREAK_RESERVATION", IOCTL_STORAGE_BREAK_RESERVATION, kEveryPath},
        {"0x2DD000", 0x2DD000, kEveryPath},
        {"SCSI_MINIPORT", IOCTL_SCSI_MINIPORT, "localOnly control"},
        {"DISK_GET_DRIVE_GEOMETRY", IOCTL_DISK_GET_DRIVE_GEOMETRY, "localOnly control"},
        {"STORAGE_GET_DEVICE_NUMBER", IOCTL_STORAGE_GET_DEVICE_NUMBER, ""},
        {"SCSI_PASS_THROUGH without a buffer", IOCTL_SCSI_PASS_THROUGH, ""},
    };
    for (const IoctlCase& c : cases) {
        MpHostRequest request(&arrival_);
        request.Ioctl(c.code);
        EXPECT_EQ(MpPlatformClassify(request.r()), 0) << c.what;
        EXPECT_EQ(Classes(request.r()), c.classes) << c.what;
    }
}

// The record's own Length selects the layout and the input length must then cover that whole
// record. The two are separate fields so that rows can make them disagree.
struct PassThroughCase {
    const char* what;
    u32 code;
    u16 recordLength;   // the record's own Length, as its sender set it
    u32 inputLength;    // the stack location's input buffer length
    int cdbOffset;      // where the CDB is read, -1 when none is
};

TEST_F(MpClassifyTest, APassThroughCdbIsReadOnlyFromAWholeRecordOfTheSendersLayout) {
    // The full records are 56 bytes from a 64-bit sender and 44 from a 32-bit one. The input of 52
    // bytes reaches just past the CDB (36 + 16) but not to 56, so no CDB is taken; nor is it
    // retried as a 32-bit record, although 52 is more than 44. Likewise 43 is one byte short of
    // 44, and a Length of 48 matches neither layout.
    const PassThroughCase cases[] = {
        {"64-bit", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH), sizeof(SCSI_PASS_THROUGH), 36},
        {"64-bit with data after it", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH), 4096, 36},
        {"64-bit direct", IOCTL_SCSI_PASS_THROUGH_DIRECT, sizeof(SCSI_PASS_THROUGH_DIRECT), 56, 36},
        {"32-bit", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH32), sizeof(SCSI_PASS_THROUGH32), 28},
        {"32-bit with data after it", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH32), 1024, 28},
        {"32-bit direct", IOCTL_SCSI_PASS_THROUGH_DIRECT, sizeof(SCSI_PASS_THROUGH_DIRECT32), 44, 28},
        {"64-bit record cut short", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH), 52, -1},
        {"32-bit record cut short", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH32), 43, -1},
        {"only the length word", IOCTL_SCSI_PASS_THROUGH, sizeof(SCSI_PASS_THROUGH), 2, -1},
        {"empty input", IOCTL_SCSI_PASS_THROUGH_DIRECT, sizeof(SCSI_PASS_THROUGH), 0, -1},
        {"unknown record length", IOCTL_SCSI_PASS_THROUGH, 48, 4096, -1},
    };
    for (const PassThroughCase& c : cases) {
        MpHostRequest request(&arrival_);
        // Aligned to 8 because the buffer is read as a record that can contain 64-bit fields.
        alignas(8) u8 buffer[4096] = {};
        // Length is the record's first field. It is written even when the row's input length is 0
        // or 2, so those rows show that a plausible Length is not enough.
        std::memcpy(buffer, &c.recordLength, sizeof c.recordLength);
        // Both opcodes are ones whose CDB is kept, so a CDB read at the wrong offset would still
        // be kept, and the pointer compared below tells which layout was used.
        buffer[28] = 0x3B;  // WRITE BUFFER where a 32-bit sender puts its CDB
        buffer[36] = 0x3C;  // READ BUFFER where a 64-bit sender puts it
        request.Ioctl(c.code, buffer, c.inputLength);
        EXPECT_EQ(MpPlatformClassify(request.r()), 0) << c.what;
        if (c.cdbOffset < 0) {
            EXPECT_EQ(request.r()->cdb, nullptr) << c.what;
        } else {
            EXPECT_EQ(request.r()->cdb, buffer + c.cdbOffset) << c.what;
        }
        EXPECT_EQ(Classes(request.r()), c.cdbOffset < 0 ? "" : "cdb") << c.what;
    }
}

TEST_F(MpClassifyTest, FlushShutdownAndUsageNotificationsGoToEveryPathAndCountUsage) {
    {
        // Each block has its own request but shares arrival_, so the second one finds the counters
        // that the first one caused to be allocated.
        MpHostRequest request(&arrival_);
        request.stack()->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
        EXPECT_EQ(MpPlatformClassify(request.r()), 0);
        EXPECT_EQ(Classes(request.r()), kEveryPath);
    }
    // Stops the test here on failure, since the steps below index the counters.
    ASSERT_NE(arrival_.usage, nullptr) << "allocated on the first every-path device request";
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_USAGE), 1u);
    {
        MpHostRequest request(&arrival_);
        request.stack()->MajorFunction = IRP_MJ_SHUTDOWN;
        EXPECT_EQ(MpPlatformClassify(request.r()), 0);
        EXPECT_EQ(Classes(request.r()), kEveryPath);
    }
    EXPECT_EQ(TorvMemTagCount(MP_TEST_TAG_USAGE), 1u) << "allocated once";

    // The steps build on each other: each row gives the three counters as they stand after it, so
    // the order matters. From the dump file row on, dump goes 1, 1, 2, 2, 2 while hibernation goes
    // 0, 1, 1, 1, 0. An undefined type changes no counter.
    const struct {
        DEVICE_USAGE_NOTIFICATION_TYPE type;
        bool inPath;
        u32 paging, dump, hibernation;
    } steps[] = {
        {DeviceUsageTypePaging, true, 1, 0, 0},     {DeviceUsageTypePaging, false, 0, 0, 0},
        {DeviceUsageTypePaging, false, 0, 0, 0},    // a removal without its arrival stays at 0
        {DeviceUsageTypeDumpFile, true, 0, 1, 0},   {DeviceUsageTypeHibernation, true, 0, 1, 1},
        {DeviceUsageTypeDumpFile, true, 0, 2, 1},   {DeviceUsageTypeUndefined, true, 0, 2, 1},
        {DeviceUsageTypeHibernation, false, 0, 2, 0},
    };
    for (const auto& step : steps) {
        MpHostRequest request(&arrival_);
        request.Usage(step.type, step.inPath);
        EXPECT_EQ(MpPlatformClassify(request.r()), 0);
        // The class does not depend on the type or direction: the undefined type and the unmatched
        // removal still go to every path.
        EXPECT_EQ(Classes(request.r()), kEveryPath);
        // The counters are unsigned, so taking one from 0 would show here as a huge number and not
        // as -1.
        EXPECT_EQ(arrival_.usage[MP_USAGE_PAGING], step.paging) << step.type << " " << step.inPath;
        EXPECT_EQ(arrival_.usage[MP_USAGE_DUMP], step.dump) << step.type << " " << step.inPath;
        EXPECT_EQ(arrival_.usage[MP_USAGE_HIBERNATION], step.hibernation) << step.type << " " << step.inPath;
    }
}

TEST_F(MpClassifyTest, UsageIsCountedPerArrivalRecord) {
    // Not covered by the fixture's TearDown, so the test frees its counters itself at the end.
    MpDevice other{};
    MpHostRequest first(&arrival_);
    first.Usage(DeviceUsageTypePaging, true);
    MpPlatformClassify(first.r());
    MpHostRequest second(&other);
    second.Usage(DeviceUsageTypeDumpFile, true);
    MpPlatformClassify(second.r());
    // The counters are indexed below, so a missing allocation has to end the test here.
    ASSERT_NE(other.usage, nullptr);
    EXPECT_EQ(arrival_.usage[MP_USAGE_PAGING], 1u);
    EXPECT_EQ(arrival_.usage[MP_USAGE_DUMP], 0u);
    EXPECT_EQ(other.usage[MP_USAGE_PAGING], 0u);
    EXPECT_EQ(other.usage[MP_USAGE_DUMP], 1u);
    TorvPlatformFree(other.usage);
}

TEST_F(MpClassifyTest, OtherMajorFunctionsGiveNothingButThePagingAndReadWriteMarks) {
    // The paging flags count only on reads and writes: IRP_MJ_CREATE with IRP_PAGING_IO gets no
    // mark. IRP_MJ_READ gets readWrite without isRead, which the SCSI cases get from the opcode. A
    // PnP request other than a usage notification gets nothing.
    const struct {
        UCHAR major;
        UCHAR minor;
        ULONG flags;
        std::string classes;
    } cases[] = {
        {IRP_MJ_READ, 0, IRP_PAGING_IO, "readWrite paging"},
        {IRP_MJ_WRITE, 0, IRP_SYNCHRONOUS_PAGING_IO, "readWrite paging"},
        {IRP_MJ_WRITE, 0, IRP_NOCACHE, "readWrite"},
        {IRP_MJ_CREATE, 0, IRP_PAGING_IO, ""},
        {IRP_MJ_PNP, IRP_MN_START_DEVICE, 0, ""},
        {IRP_MJ_SYSTEM_CONTROL, 0, 0, ""},
    };
    for (const auto& c : cases) {
        MpHostRequest request(&arrival_);
        request.stack()->MajorFunction = c.major;
        request.stack()->MinorFunction = c.minor;
        request.irp()->Flags = c.flags;
        EXPECT_EQ(MpPlatformClassify(request.r()), 0);
        EXPECT_EQ(Classes(request.r()), c.classes) << int(c.major) << "/" << int(c.minor);
    }
    // Nothing in the table is an every-path request, so no counters were allocated.
    EXPECT_EQ(arrival_.usage, nullptr);
}

// The read-or-write mark stands in for the base's own answer, which counts neither a CDB of no
// length nor a request without a current stack location.
TEST_F(MpClassifyTest, AReadOrWriteIsMarkedOnlyWhereTheBaseCountsOne) {
    {
        MpHostRequest request(&arrival_);
        // The opcode 0x28 is still in the CDB and only its length is 0. isRead follows the opcode,
        // while readWrite also needs a length, so the two marks part here.
        request.Scsi({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096)->CdbLength = 0;
        EXPECT_EQ(MpPlatformClassify(request.r()), 0);
        EXPECT_EQ(Classes(request.r()), "isRead");
    }
    // The IRP has one location, so 1 is the only valid number and these are its two neighbours.
    for (CHAR location : {0, 2}) {  // before the first location and past the last
        for (bool scsi : {false, true}) {
            MpHostRequest request(&arrival_);
            if (scsi) {
                request.Scsi({0x2A, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096);
            } else {
                request.stack()->MajorFunction = IRP_MJ_WRITE;
            }
            // Moved only after the request is filled in, because the fields above are written
            // through the valid current location.
            request.irp()->CurrentLocation = location;
            EXPECT_EQ(MpPlatformClassify(request.r()), 0);
            // Only readWrite is checked; what the other flags become at such a location is left
            // open.
            EXPECT_EQ(request.r()->readWrite, 0u) << "location " << int(location) << (scsi ? " SRB" : " write");
        }
    }
}

// ---- Saved outcome ----------------------------------------------------------------------------
class MpSavedResultTest : public MpBaseTest {
protected:
    // No test of this fixture classifies a request, so usage stays null and no TearDown is needed
    // as in MpClassifyTest.
    MpDevice arrival_{};
    u8 sense_[32] = {};

    // A failed SRB request with sense in its own buffer.
    void Fail(MpHostRequest* request) {
        SCSI_REQUEST_BLOCK* srb = request->Scsi({0x35});
        request->irp()->IoStatus.Status = STATUS_IO_DEVICE_ERROR;
        request->irp()->IoStatus.Information = 12;
        // The autosense bit is what makes the sense count: without it the buffer and length set
        // below are ignored when the outcome is saved.
        srb->SrbStatus = SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID;
        srb->ScsiStatus = SCSISTAT_CHECK_CONDITION;
        for (u32 i = 0; i < sizeof sense_; i++) {
            // Runs from 0x70 to 0x8F, so any byte's value tells its offset: offset 7 holds 0x77.
            sense_[i] = static_cast<u8>(0x70 + i);
        }
        srb->SenseInfoBuffer = sense_;
        srb->SenseInfoBufferLength = sizeof sense_;
    }
    // A later send of the same request that succeeded.
    static void Succeed(MpHostRequest* request) {
        request->irp()->IoStatus.Status = STATUS_SUCCESS;
        request->irp()->IoStatus.Information = 0;
        request->srb()->SrbStatus = SRB_STATUS_SUCCESS;
        request->srb()->ScsiStatus = SCSISTAT_GOOD;
    }
};

TEST_F(MpSavedResultTest, KeepsTheOutcomeInTheRequestsOwnArea) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    MpaaPlatformUpdateSavedResult(request.r());
    MpSavedResult* saved = request.r()->savedResult;
    // savedResult starts out null, and the first save points it at the area inside the Tirp, so
    // there is no separate block to free.
    ASSERT_EQ(static_cast<void*>(saved), static_cast<void*>(request.tirp()->SavedResult));
    EXPECT_EQ(static_cast<NTSTATUS>(saved->status), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(saved->information, 12u);
    EXPECT_EQ(saved->srbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(saved->scsiStatus, SCSISTAT_CHECK_CONDITION);
    // The length is that of the SRB's buffer, 32, while the bytes compared below go only up to
    // MP_SAVED_SENSE_SIZE.
    EXPECT_EQ(saved->senseLength, sizeof sense_);
    EXPECT_EQ(saved->senseBuffer, sense_);
    EXPECT_EQ(std::memcmp(saved->sense, sense_, MP_SAVED_SENSE_SIZE), 0);
    // Read as raw bytes to pin the record's layout: SRB status at 24, SCSI status at 25, sense
    // from 40. Moving a field breaks this even if the named members still agree.
    const u8* raw = request.tirp()->SavedResult;
    EXPECT_EQ(raw[24], SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(raw[25], SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(raw[40], 0x70);
}

TEST_F(MpSavedResultTest, RestoringPutsTheStatusesAndSenseBack) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    MpaaPlatformUpdateSavedResult(request.r());
    Succeed(&request);
    // Cleared so that whatever appears in it after the restore can only have come from the saved
    // copy.
    std::memset(sense_, 0, sizeof sense_);
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(request.irp()->IoStatus.Information, 12u);
    EXPECT_EQ(request.srb()->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(request.srb()->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    for (u32 i = 0; i < sizeof sense_; i++) {
        // Inside the saved size the pattern returns, for example 0x73 at offset 3; beyond it the
        // zeros from the clearing stay.
        EXPECT_EQ(sense_[i], i < MP_SAVED_SENSE_SIZE ? 0x70 + i : 0) << i;
    }
}

TEST_F(MpSavedResultTest, RestoringIntoAReplacedSenseBufferPutsOnlyTheStatusesBack) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    MpaaPlatformUpdateSavedResult(request.r());
    Succeed(&request);
    u8 lowerDriversSense[32] = {};
    // The length stays at 32, so size cannot be what holds the sense back. The saved record
    // remembers which buffer the sense came from, and a different pointer means it is not copied.
    request.srb()->SenseInfoBuffer = lowerDriversSense;
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(request.srb()->SrbStatus, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID);
    EXPECT_EQ(request.srb()->ScsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_IO_DEVICE_ERROR);
    const u8 zero[32] = {};
    EXPECT_EQ(std::memcmp(lowerDriversSense, zero, sizeof zero), 0);
}

TEST_F(MpSavedResultTest, RestoringCopiesNoMoreThanTheSrbsBufferNowHolds) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    MpaaPlatformUpdateSavedResult(request.r());
    std::memset(sense_, 0, sizeof sense_);
    // With 8 bytes left, offsets 0 to 7 are restored and offset 8 keeps its zero, although the
    // saved record holds more. The current length bounds the copy, not the one at the time of
    // saving.
    request.srb()->SenseInfoBufferLength = 8;
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(sense_[7], 0x77);
    EXPECT_EQ(sense_[8], 0);
}

TEST_F(MpSavedResultTest, SenseWithoutTheAutosenseMarkIsNotKept) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    // Drops only the autosense bit; buffer pointer, length and bytes are all still there, so the
    // bit alone decides.
    request.srb()->SrbStatus = SRB_STATUS_ERROR;
    MpaaPlatformUpdateSavedResult(request.r());
    EXPECT_EQ(request.r()->savedResult->senseLength, 0u);
    EXPECT_EQ(request.r()->savedResult->senseBuffer, nullptr);
    std::memset(sense_, 0, sizeof sense_);
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(sense_[0], 0);
}

TEST_F(MpSavedResultTest, ARequestWithoutAnSrbKeepsItsIoStatusOnly) {
    MpHostRequest request(&arrival_);
    // Not an IRP_MJ_SCSI request, so there is no SRB to take statuses or sense from, and only the
    // IRP's status and information are kept.
    request.stack()->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    request.irp()->IoStatus.Status = STATUS_SUCCESS;
    request.irp()->IoStatus.Information = 7;
    MpaaPlatformUpdateSavedResult(request.r());
    // The outcome that came later is the worse one here, yet the saved one replaces it: restoring
    // does not weigh the two.
    request.irp()->IoStatus.Status = STATUS_IO_TIMEOUT;
    request.irp()->IoStatus.Information = 0;
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(request.irp()->IoStatus.Information, 7u);
}

TEST_F(MpSavedResultTest, ARecordElsewhereIsUsedWhereItIs) {
    MpHostRequest request(&arrival_);
    Fail(&request);
    MpSavedResult elsewhere;
    // Filled with a pattern so that the zero checked below proves the save clears the record
    // before writing it.
    std::memset(&elsewhere, 0xAB, sizeof elsewhere);
    // A pointer that is already set is kept, and the Tirp's own area is used only when it is null.
    request.r()->savedResult = &elsewhere;
    MpaaPlatformUpdateSavedResult(request.r());
    EXPECT_EQ(request.r()->savedResult, &elsewhere);
    EXPECT_EQ(elsewhere.scsiStatus, SCSISTAT_CHECK_CONDITION);
    EXPECT_EQ(elsewhere.zero16[0], 0) << "zeroed before it is filled";
}

TEST_F(MpSavedResultTest, RestoringBeforeAnySaveWarnsAndChangesNothing) {
    MpHostRequest request(&arrival_);
    // No save happens between these two calls, so savedResult is still null and the success must
    // survive the restore.
    Fail(&request);
    Succeed(&request);
    MpPlatformRestoreSavedResult(request.r());
    EXPECT_EQ(request.irp()->IoStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(request.srb()->SrbStatus, SRB_STATUS_SUCCESS);
    // Matched as the driver prints it, so the spelling and the leading blank are part of the
    // expectation and must change together with the message.
    std::vector<TorvTraceLine> lines =
        MpTraceLinesWith(" MpaaPlatformUpdateSavedResult must be called at least once befor calling this function");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].Level, VYRE_LOG_WARNING);
}

}  // namespace
