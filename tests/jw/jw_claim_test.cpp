// Which disks JW claims and how: the disk-type gate, the configuration sector and its signature,
// the sector read's failures (SCSI status and transport alike), the capacity guard, the
// tunables, and the release of a claimed disk.
#include "jw_test_support.h"

namespace {

class JwClaimTest : public JwHostTest {};

struct ClaimCase {
    u64 Lun;
    bool Claimed;
    u32 SectorStatus;  // when claimed
    u32 Protected;
};

TEST_F(JwClaimTest, EachKindOfDiskIsClaimedAsItsSectorSays) {
    Boot();
    const ClaimCase cases[] = {
        {kNasLun, true, JW_SECTOR_READ, 1},
        {kBadSignatureLun, false, 0, 0},  // readable, but the twelfth byte is not the zero
        {kUnreadableLun, true, JW_SECTOR_UNREADABLE, 0},
        {kVolumeLun, false, 0, 0},
        {kForeignLun, false, 0, 0},  // not a high-end volume: never read
        {kTinyNasLun, true, JW_SECTOR_UNREADABLE, 0},
        {kOddNasLun, true, JW_SECTOR_READ, 1},  // last LBA 0x1000: read at 0xF81
    };
    for (const ClaimCase& c : cases) {
        SCOPED_TRACE("lun " + std::to_string(c.Lun));
        JwDevice* jwd = Claimed(c.Lun);
        ASSERT_EQ(jwd != nullptr, c.Claimed);
        EXPECT_EQ(TorvBaseDeviceStartCount(Native(c.Lun)), c.Claimed ? 1u : 0u);
        if (!c.Claimed)
            continue;
        EXPECT_EQ(jwd->SectorStatus, c.SectorStatus);
        EXPECT_EQ(jwd->Protected, c.Protected);
        EXPECT_EQ(jwd->DenyRead, c.Protected);
        EXPECT_EQ(jwd->DenyWrite, c.Protected);
        EXPECT_EQ(jwd->DeviceControlFilter, c.Protected);
        EXPECT_EQ(jwd->DenyCreate, 0u);
        EXPECT_EQ(jwd->BaseDevice, Native(c.Lun));
        EXPECT_EQ(Exported(c.Lun)->CreatorObject, jwd);
        EXPECT_TRUE(TorvBaseDeviceIsExported(Exported(c.Lun)));
    }
    EXPECT_EQ(JwExt.DeviceCount, 4u);
    EXPECT_EQ(JwProtectionOn(), 1u);
}

struct SectorFaultCase {
    const char* What;
    int Opcode;
    u32 Kind;
    u32 Count;
    u32 SectorStatus;
    u32 Protected;
};

// A command status other than "completed" carries no SCSI status worth trusting: a transport
// failure is a failed try, like a CHECK CONDITION. The first READ CAPACITY of a fresh nexus meets
// the power-on unit attention, so it takes one of the three tries.
TEST_F(JwClaimTest, TheSectorReadCountsTransportFailuresAsFailedTries) {
    const SectorFaultCase cases[] = {
        {"READ CAPACITY transport x2", 0x25, SIM_FAULT_TRANSPORT, 2, JW_SECTOR_UNREADABLE, 0},
        {"READ CAPACITY time-out x2", 0x25, SIM_FAULT_TIMEOUT, 2, JW_SECTOR_UNREADABLE, 0},
        {"READ CAPACITY not ready x2", 0x25, SIM_FAULT_CHECK_CONDITION, 2, JW_SECTOR_UNREADABLE, 0},
        {"READ(10) transport x3", 0x28, SIM_FAULT_TRANSPORT, 3, JW_SECTOR_UNREADABLE, 0},
        {"READ CAPACITY transport x1", 0x25, SIM_FAULT_TRANSPORT, 1, JW_SECTOR_READ, 1},
        {"READ(10) transport x2", 0x28, SIM_FAULT_TRANSPORT, 2, JW_SECTOR_READ, 1},
        {"READ(10) busy x2", 0x28, SIM_FAULT_BUSY, 2, JW_SECTOR_READ, 1},
    };
    for (const SectorFaultCase& c : cases) {
        SCOPED_TRACE(c.What);
        Boot([&](SimNetwork* net) {
            SimFaultRule rule;
            rule.Scope = SimScope{SIM_SCOPE_LUN, 0, 0, 0, static_cast<u32>(kNasLun)};
            rule.Opcode = c.Opcode;
            rule.Kind = c.Kind;
            rule.Count = c.Count;
            rule.SenseKey = 0x02;  // 02/04/00: not ready
            rule.Asc = 0x04;
            ASSERT_NE(SimAddFault(net, rule), 0u);
        });
        JwDevice* jwd = Claimed(kNasLun);
        ASSERT_NE(jwd, nullptr);
        EXPECT_EQ(jwd->SectorStatus, c.SectorStatus);
        EXPECT_EQ(jwd->Protected, c.Protected);
        TearDown();
        natives_.clear();
        net_ = nullptr;
        started_ = false;
    }
}

TEST_F(JwClaimTest, TheConfigSectorDistanceComesFromTheParameters) {
    // 64 sectors from the end the NAS disk holds nothing: a readable sector without the signature.
    SetParameter("BrantorConfigSector", 64);
    Boot();
    EXPECT_EQ(BrantorConfigSector, 64u);
    EXPECT_EQ(Claimed(kNasLun), nullptr);
    EXPECT_EQ(Claimed(kUnreadableLun), nullptr);  // its bad sector lies 128 from the end: zeros are read
}

TEST_F(JwClaimTest, LogMaskSelectsTheTraces) {
    SetParameter("JwLogMask", 0xF);
    auto parameters = registry_;
    registry_ = [parameters] {
        parameters();
        TorvSetTraceThreshold(VYRE_LOG_TRACE);  // JW's traces are level 4
    };
    Boot();
    EXPECT_EQ(JwLogMask, 0xFu);
    EXPECT_EQ(Jw(7), 0u);
    auto lines = TorvLogTraceSnapshot();
    auto has = [&](const char* text) {
        for (const TorvTraceLine& line : lines)
            if (line.Text.find(text) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(has("Brantor disk recognized. Protecting it."));
    EXPECT_TRUE(has("JwPlatformProtectDev: START"));
    EXPECT_TRUE(has("JwIocmd : command 7 INVALID!!!"));
}

TEST_F(JwClaimTest, RemovingAClaimedDiskReleasesItsDeviceAndLeavesNothingBehind) {
    Boot();
    ASSERT_NE(Claimed(kNasLun), nullptr);
    TorvDev* native = Native(kNasLun);
    ASSERT_EQ(TorvBaseRemoveNative(native), 0);
    TorvBaseWaitIdle();
    natives_[kNasLun] = nullptr;
    EXPECT_EQ(JwExt.DeviceCount, 3u);
    for (TorvDev* other : natives_)
        if (other != nullptr)
            TorvBaseRemoveNative(other);
    std::fill(natives_.begin(), natives_.end(), nullptr);
    WaitNativesGone();
    EXPECT_EQ(JwExt.DeviceCount, 0u);
    EXPECT_EQ(TorvMemTagCount(JW_TAG), 0u);
}

TEST(JwRecord, TheRegistrationRecordIsJws) {
    EXPECT_STREQ(JwExtension.Name, "JW");
    EXPECT_STREQ(JwExtension.LowerName, "JW");
    EXPECT_EQ(JwExtension.Kind, TORV_EXT_JW);
    EXPECT_EQ(JwExtension.TirpPrivateSize, 168u);
    EXPECT_EQ(JwExtension.ConfigDeviceId, nullptr);
    EXPECT_EQ(JwExtension.UnconfigDeviceId, nullptr);
    EXPECT_EQ(JwExtension.LogLevelLimit, 3u);
    EXPECT_EQ(JwExtension.LogEventMask, 0xFFFFFFFFull);
}

}  // namespace

// An extension below JW ("Lo") that claims every disk, exports a device over it that passes
// requests down, and gives its devices up only at its own stop.
namespace lower {

std::vector<TorvDev*> gDevices;
u32 gRequests = 0;
TorvExtension gRecord{};
// What the stop of this extension found when it began: JW's device count, and how many of its
// devices were still claimed.
u32 gJwDevicesAtFini = ~0u;
u32 gClaimedAtFini = ~0u;

TorvDev* Recognize(TorvDev* native) {
    TorvDev* device = TorvCreateDevice(native->DeviceInfo, &gRecord);
    device->CreatorObject = native;
    gDevices.push_back(device);
    return TorvExportDevice(device);
}
TorvDev* Unrecognize(TorvDev*) { return nullptr; }  // kept until the stop
void Dispatch(TorvDev* device, Tirp* t) {
    __atomic_add_fetch(&gRequests, 1, __ATOMIC_RELAXED);
    TorvDispatch(static_cast<TorvDev*>(device->CreatorObject), t);
}
u32 Iocmd(u32, void*, u32) { return VYRE_CMD_NOT_RECOGNIZED; }
int Init(void) { return 0; }
void Fini(void) {
    gJwDevicesAtFini = JwExt.DeviceCount;
    gClaimedAtFini = 0;
    for (TorvDev* device : gDevices)
        gClaimedAtFini += TorvBaseDeviceClaimer(device) != nullptr;
    for (TorvDev* device : gDevices) {
        TorvUnexportDevice(device);
        TorvDestroyDevice(device);
    }
    gDevices.clear();
}
extern "C" NTSTATUS Entry(DRIVER_OBJECT*, UNICODE_STRING*) {
    gRecord = TorvExtension{};
    std::strcpy(gRecord.Name, "Lo");
    std::strcpy(gRecord.LowerName, "lo");
    gRecord.Init = Init;
    gRecord.Recognize = Recognize;
    gRecord.Unrecognize = Unrecognize;
    gRecord.Iocmd = Iocmd;
    gRecord.Dispatch = Dispatch;
    gRecord.Fini = Fini;
    gRecord.TirpPrivateSize = 8;
    gRecord.LogLevelLimit = 3;
    gRecord.LogEventMask = 0xFFFFFFFF;
    TorvRegisterExtension(&gRecord);
    return STATUS_SUCCESS;
}

}  // namespace lower

class JwOverLowerTest : public JwHostTest {
protected:
    void SetUp() override {
        lower::gRequests = 0;
        lower::gJwDevicesAtFini = lower::gClaimedAtFini = ~0u;
        lower_ = TorvDriverImage{"VyreLO", lower::Entry};
        Boot();
    }
    JwDevice* ClaimedOverLower(u64 lun) {
        TorvDev* lowerDevice = TorvBaseDeviceUpper(Native(lun));
        return TorvBaseDeviceClaimer(lowerDevice) == &JwExtension ? static_cast<JwDevice*>(lowerDevice->ClaimerObject)
                                                                  : nullptr;
    }
};

// JW's sector read on another extension's device reaches that extension as an ordinary request.
TEST_F(JwOverLowerTest, ClaimsTheDevicesOfTheExtensionBelowThroughIt) {
    EXPECT_GT(lower::gRequests, 0u);
    JwDevice* nas = ClaimedOverLower(kNasLun);
    ASSERT_NE(nas, nullptr);
    EXPECT_EQ(nas->Protected, 1u);
    EXPECT_EQ(nas->BaseDevice->Owner, &lower::gRecord);
    EXPECT_EQ(ClaimedOverLower(kBadSignatureLun), nullptr);
    ASSERT_NE(ClaimedOverLower(kUnreadableLun), nullptr);
    EXPECT_EQ(ClaimedOverLower(kUnreadableLun)->Protected, 0u);
    u32 before = lower::gRequests;
    auto write = JwReadWriteIrp(true, 10, 1);
    EXPECT_EQ(Send(nas->ExportedDevice, write.get()), STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(lower::gRequests, before) << "a refused request goes no further";
}

// The extension below stops after JW (stops run in reverse registration order) and gives up its
// devices only then; the base took JW's claims on them back before any Fini, while JW still ran.
TEST_F(JwOverLowerTest, TheStopTakesBackJwsClaimsBeforeAnyFini) {
    EXPECT_EQ(JwExt.DeviceCount, 4u);
    TorvBaseFiniExtensions();
    EXPECT_EQ(lower::gJwDevicesAtFini, 0u);
    EXPECT_EQ(lower::gClaimedAtFini, 0u);
    EXPECT_EQ(JwExt.DeviceCount, 0u);
    EXPECT_EQ(TorvMemTagCount(JW_TAG), 0u);
}
