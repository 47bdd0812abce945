// WRITE BUFFER / READ BUFFER chains of vendor system calls: the array serves a chain only
// through the port of its first command, so Mp pins the chain to the path its start succeeded
// on while other I/O spreads; a refused command leaves the pin of the chain in flight; tags go
// with the record they live on, and pins to a deleted path go with the path.
#include <set>

#include "mp_io_support.h"

using namespace mp;

namespace {

constexpr u64 kLun = 0;
constexpr u16 kTag = 0x0102;
constexpr u32 kChainTagMemTag = TORV_TAG('M', 'p', 'C', 't');

enum : u8 {
    kStart = 0x11,     // byte 2: opens a chain
    kContinue = 0x01,  // byte 2: neither opens nor ends it
    kEnd = 0x04,       // byte 2: ends it
};

std::unique_ptr<MpIoRequest> ChainCommand(bool write, u8 step, u16 tag = kTag) {
    auto request = std::make_unique<MpIoRequest>();
    request->Scsi({static_cast<u8>(write ? 0x3B : 0x3C), 0x01, step, 0, static_cast<u8>(tag >> 8),
                   static_cast<u8>(tag), 0, 0x02, 0x00, 0},
                  512, !write);
    return request;
}

class MpTagsIoTest : public MpIoTest {
protected:
    static void SetPolicy(u32 policy) {
        MpVol* vol = Vol(kLun);
        TorvGetLock(&vol->MpVolLock);
        vol->mode.policy = policy;
        TorvPutLock(&vol->MpVolLock);
    }
    static MpDevice* VolumeRecord() { return Vol(kLun)->volumeDevice; }
    static MpChainTag* OnlyTag(MpDevice* record) {
        EXPECT_EQ(record->tags.Count, 1u);
        TorvQueueLink* head = TorvQueueHead(&record->tags);
        return head != nullptr ? TORV_CONTAINING_RECORD(head, MpChainTag, link) : nullptr;
    }
    // Sends a command synchronously through the volume device; answers the path it went to last.
    static MpDevice* Send(MpIoRequest& request, NTSTATUS expected = STATUS_SUCCESS) {
        EXPECT_EQ(request.SubmitSync(VolumeDevice(kLun)), expected);
        return Vol(kLun)->lastPath;
    }
};

TEST_F(MpTagsIoTest, AChainStaysOnThePathOfItsStartWhileOtherIoSpreads) {
    SetPolicy(MP_POLICY_ROUND_ROBIN);
    MpLogMask |= MP_LOG_CHAIN_TAG;
    auto start = ChainCommand(true, kStart);
    MpDevice* pinned = Send(*start);
    MpChainTag* tag = OnlyTag(VolumeRecord());
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(tag->pinned, pinned);
    EXPECT_EQ(tag->request, nullptr);

    std::set<MpDevice*> spread;
    for (u32 i = 0; i < 8; i++) {
        for (u32 r = 0; r < 3; r++) {
            MpIoRequest read;
            read.ReadWrite(true, i, 1);
            spread.insert(Send(read));
        }
        // Round robin would take the next path; the array accepts the command only through the
        // port of the chain's start.
        auto next = ChainCommand(i % 2 == 0, kContinue);
        EXPECT_EQ(Send(*next), pinned) << "continuation " << i;
    }
    EXPECT_GE(spread.size(), 3u) << "ordinary reads still go round the paths";

    auto end = ChainCommand(false, kEnd);
    EXPECT_EQ(Send(*end), pinned);
    EXPECT_EQ(VolumeRecord()->tags.Count, 0u) << "the chain end removes its tag";
    EXPECT_EQ(TorvMemTagCount(kChainTagMemTag), 0u);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpTagsIoTest, ACommandRefusedForATagInUseLeavesThePinOfTheChainInFlight) {
    auto start = ChainCommand(true, kStart);
    MpDevice* pinned = Send(*start);
    // The chain's next command stays outstanding at the array.
    u64 delay = Delay(LunScope(kLun), kSecond);
    auto inFlight = ChainCommand(true, kContinue);
    inFlight->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    ASSERT_EQ(inFlight->Completions(), 0u);

    // Another program's commands with the same tag are failed without being sent.
    std::vector<u32> arrived;
    for (size_t path : PathsOf(kLun)) {
        arrived.push_back(Arrived(path));
    }
    auto intruder = ChainCommand(false, kContinue);
    intruder->SubmitAsync(VolumeDevice(kLun));
    TorvBaseWaitIdle();
    EXPECT_EQ(intruder->Completions(), 1u);
    EXPECT_FALSE(NT_SUCCESS(intruder->Status()));
    auto secondStart = ChainCommand(true, kStart);
    EXPECT_NE(secondStart->SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    for (size_t i = 0; i < arrived.size(); i++) {
        EXPECT_EQ(Arrived(PathsOf(kLun)[i]), arrived[i]);
    }
    EXPECT_EQ(OnlyTag(VolumeRecord())->pinned, pinned);

    TorvClockAdvance(kSecond);
    EXPECT_EQ(SimRemoveFault(Net(), delay), 1);
    EXPECT_TRUE(inFlight->Succeeded());
    // The chain goes on where it started.
    auto next = ChainCommand(false, kContinue);
    EXPECT_EQ(Send(*next), pinned);
    auto end = ChainCommand(false, kEnd);
    EXPECT_EQ(Send(*end), pinned);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpTagsIoTest, AnIdleTagIsReusedByANewStartAndAFailedStartLeavesItUnpinned) {
    SetPolicy(MP_POLICY_ROUND_ROBIN);
    auto start = ChainCommand(true, kStart);
    MpDevice* first = Send(*start);
    // A new start of the same (idle) tag takes whatever path the policy gives it now.
    auto again = ChainCommand(true, kStart);
    MpDevice* second = Send(*again);
    EXPECT_NE(second, first);
    EXPECT_EQ(OnlyTag(VolumeRecord())->pinned, second);

    // A start the array fails on every path pins nothing: the next continuation finds no path.
    u64 fault = Fault(LunScope(kLun), 0x3B, SIM_FAULT_CHECK_CONDITION);
    auto failed = ChainCommand(true, kStart);
    EXPECT_NE(failed->SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    EXPECT_EQ(SimRemoveFault(Net(), fault), 1);
    EXPECT_EQ(OnlyTag(VolumeRecord())->pinned, nullptr);
    auto orphan = ChainCommand(false, kContinue);
    EXPECT_NE(orphan->SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);
    ExpectNoLoad(Vol(kLun));
}

TEST_F(MpTagsIoTest, TagsGoWithTheVolumeDeviceAndPinsWithTheirDeletedPath) {
    auto start = ChainCommand(true, kStart);
    MpDevice* pinned = Send(*start);
    ASSERT_EQ(TorvMemTagCount(kChainTagMemTag), 1u);
    size_t path = 0;
    for (size_t p : PathsOf(kLun)) {
        if (PathOf(p) == pinned) {
            path = p;
        }
    }
    // The pinned path goes: its chain has no port any more.
    ASSERT_TRUE(Remove(path));
    EXPECT_EQ(OnlyTag(VolumeRecord())->pinned, nullptr);
    ASSERT_NE(Reattach(path), nullptr);
    auto orphan = ChainCommand(false, kContinue);
    EXPECT_NE(orphan->SubmitSync(VolumeDevice(kLun)), STATUS_SUCCESS);

    // The volume device goes with the tag that lives on it.
    EXPECT_EQ(TorvBaseUnconfigDeviceId(&Vol(kLun)->deviceId), nullptr);
    EXPECT_EQ(Vol(kLun)->volumeDevice, nullptr);
    EXPECT_EQ(TorvMemTagCount(kChainTagMemTag), 0u);
}

}  // namespace
