// The default path of each controller and the two policies that rest on the paths themselves:
// policy 7 (only the default paths) and policy 6 (only the arrival path), with the moves of the
// volume that a request kept to such a path makes, and when a failed request may be retried.
#include "mp_events.h"
#include "mp_host_request.h"
#include "mp_iocmd.h"
#include "mpap_machine.h"
#include "mpap_native_commands.h"

namespace {

using namespace mpap;

class MpapPolicyTest : public MpapMachineTest {
protected:
    void SetUp() override {
        Boot();
        MpapTakeUnitAttentions();
    }

    static std::string NameOf(const MpDevice* path) {
        const std::vector<TorvDev*>& natives = TorvMachineNatives();
        for (size_t i = 0; i < natives.size(); i++) {
            if (natives[i] == path->native) return TorvMachinePaths()[i].Name;
        }
        return "";
    }
    // The newest path of the controller that has a native device.
    static MpDevice* Newest(MpVol* vol, i32 ctlr) {
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            if (path->groupMember == ctlr && path->native != nullptr) return path;
        }
        return nullptr;
    }
    // The array port of a path's name: "bus1:hsg0:A-1:lun0" -> "hsg0:A-1".
    static std::string PortOf(const std::string& name) {
        std::string port = name.substr(name.find(':') + 1);
        return port.substr(0, port.rfind(':'));
    }
    static void SetPolicy(MpVol* vol, u32 policy) {
        TorvGetLock(&vol->MpVolLock);
        vol->policy = policy;
        MpapSetDefaultPaths(vol);
        TorvPutLock(&vol->MpVolLock);
    }
    static NTSTATUS Write(TorvDev* device, u32 lba) {
        MpIoRequest write;
        return write.ReadWrite(false, lba, 1).SubmitSync(device);
    }
    // A rule that counts the WRITE(10)s reaching one path, changing nothing.
    static constexpr i64 kCountFrom = 1000000;
    static u64 CountWrites(const std::string& name) {
        // "bus<b>:<array>:<port>:lun<l>"
        size_t a = name.find(':'), p = name.find(':', a + 1), l = name.find(':', p + 1);
        u32 bus = static_cast<u32>(std::stoul(name.substr(3, a - 3)));
        std::string array = name.substr(a + 1, p - a - 1), port = name.substr(p + 1, l - p - 1);
        u32 lun = static_cast<u32>(std::stoul(name.substr(l + 4)));
        SimNetwork* net = TorvMachineNetwork();
        SimFaultRule rule;
        rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, bus), SimArray(array.c_str()),
                      SimFindPort(net, SimArray(array.c_str()), port.c_str()), lun};
        rule.Opcode = 0x2A;
        rule.Count = static_cast<u32>(kCountFrom);
        rule.Kind = SIM_FAULT_DELAY;
        return SimAddFault(net, rule);
    }
    static u32 Seen(u64 rule) { return static_cast<u32>(kCountFrom - SimFaultRemaining(TorvMachineNetwork(), rule)); }
    static size_t Traces(const char* text) {
        size_t count = 0;
        for (const TorvTraceLine& line : TorvLogTraceSnapshot()) count += line.Text.find(text) != std::string::npos;
        return count;
    }
    // A write to the volume's device, the clock going on a second at a time (the retries wait
    // on it) until it completes or a minute and a half has passed.
    static void WriteAndWait(MpIoRequest* write, MpVol* vol, u32 lba) {
        write->ReadWrite(false, lba, 1).SubmitAsync(vol->pseudoPath->device);
        TorvBaseWaitIdle();
        for (u32 second = 0; second < 90 && write->Completions() == 0; second++) {
            TorvClockAdvance(kMpapSecond);
            TorvBaseWaitIdle();
        }
    }
    static bool Assigned(const MpVol* vol) {
        for (const std::vector<std::string>& entry : Events(MP_MSG_TRESPASSED)) {
            if (!entry.empty() && entry[0] == vol->name) return true;
        }
        return false;
    }
};

// Each controller's default path is its newest path; the one of the owner carries the chosen
// mark, and the mark follows the owner when the paths are worked out again.
TEST_F(MpapPolicyTest, EachControllerHasItsNewestPathAsDefault) {
    struct Case {
        const char* array;
        u32 lun;
        i32 owner;
    } cases[] = {{"hsg0", 0, 0}, {"hsg0", 1, 1}, {"hsv0", 0, 0}, {"hsv0", 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.array) + " lun " + std::to_string(c.lun));
        MpVol* vol = Vol(c.array, c.lun);
        ASSERT_NE(vol, nullptr);
        ASSERT_EQ(Owner(vol), c.owner);
        for (i32 ctlr = 0; ctlr < 2; ctlr++) {
            MpDevice* expected = Newest(vol, ctlr);
            ASSERT_NE(expected, nullptr);
            EXPECT_EQ(vol->fork.defaultPath[ctlr], expected);
            EXPECT_EQ(expected->fork.chosenDefault, ctlr == c.owner ? 1u : 0u);
        }
        u32 marked = 0;
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) marked += path->fork.chosenDefault;
        EXPECT_EQ(marked, 1u);
    }
    MpVol* vol = Vol("hsg0", 0);
    TorvGetLock(&vol->MpVolLock);
    vol->activeGroup = 1;
    MpapSetDefaultPaths(vol);
    TorvPutLock(&vol->MpVolLock);
    EXPECT_EQ(vol->fork.defaultPath[0]->fork.chosenDefault, 0u);
    EXPECT_EQ(vol->fork.defaultPath[1]->fork.chosenDefault, 1u);
}

// Two paths on one controller are not a Basic Failover pair: the message comes once for the
// volume however often the default paths are worked out.
TEST_F(MpapPolicyTest, PolicySevenWithTwoPathsOnAControllerIsReportedOnce) {
    MpVol* vol = Vol("hsg0", 0);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    EXPECT_EQ(Traces("Illegal configuration for Basic Failover mode"), 1u);
    SetPolicy(Vol("hsg0", 1), MP_POLICY_ACTIVE_PAIR);
    EXPECT_EQ(Traces("Illegal configuration for Basic Failover mode"), 2u) << "once per volume";
}

// Under policy 7 every write goes down the owner's default path, none down the owner's other
// paths.
TEST_F(MpapPolicyTest, PolicySevenUsesOnlyTheDefaultPath) {
    MpVol* vol = Vol("hsv0", 0);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    std::vector<std::pair<MpDevice*, u64>> counters;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
        counters.emplace_back(path, CountWrites(NameOf(path)));
    }
    for (u32 lba = 0; lba < 12; lba++) ASSERT_EQ(Write(vol->pseudoPath->device, 100 + lba), STATUS_SUCCESS);
    for (const auto& [path, rule] : counters) {
        SCOPED_TRACE(NameOf(path));
        EXPECT_EQ(Seen(rule), path == vol->fork.defaultPath[0] ? 12u : 0u);
    }
}

// Policy 7 when the owner's default path dies while the owner's other paths live: the volume
// moves to the other controller's default path rather than use a path that is not a default.
TEST_F(MpapPolicyTest, PolicySevenMovesToTheOtherDefaultPathWhenItsOwnIsGone) {
    MpVol* vol = Vol("hsg0", 0);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    std::string port = PortOf(NameOf(vol->fork.defaultPath[0]));
    ASSERT_EQ(TorvMachineSetLink(port.c_str(), 0), 0);
    u64 onB = CountWrites(NameOf(vol->fork.defaultPath[1]));
    ASSERT_EQ(Write(vol->pseudoPath->device, 7), STATUS_SUCCESS);
    EXPECT_EQ(SimOwner("hsg0", 0), 1u);
    EXPECT_EQ(Owner(vol), 1);
    EXPECT_EQ(Seen(onB), 1u);
    EXPECT_TRUE(Assigned(vol));
    ASSERT_EQ(TorvMachineSetLink(port.c_str(), 1), 0);
}

// Policy 7 when the owner's default path dies while the other controller's default path had
// been found dead but has come back untested: the owner's other live paths may not carry the
// request, so the test daemon does not take them as found; its restore revives B's default path
// and its move takes the volume there, and the write goes down that path.
TEST_F(MpapPolicyTest, PolicySevenTestDaemonTakesNoPathThatIsNotADefault) {
    MpVol* vol = Vol("hsv0", 0);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    MpDevice* defaultA = vol->fork.defaultPath[0];
    MpDevice* defaultB = vol->fork.defaultPath[1];
    const std::string portA = PortOf(NameOf(defaultA)), portB = PortOf(NameOf(defaultB));
    ASSERT_EQ(TorvMachineSetLink(portB.c_str(), 0), 0);
    ASSERT_EQ(MpmTestPath(defaultB, vol, 0, nullptr), 0);
    ASSERT_TRUE(defaultB->dead);
    ASSERT_EQ(TorvMachineSetLink(portB.c_str(), 1), 0);
    ASSERT_EQ(TorvMachineSetLink(portA.c_str(), 0), 0);
    u64 onB = CountWrites(NameOf(defaultB));

    MpIoRequest write;
    WriteAndWait(&write, vol, 11);
    EXPECT_TRUE(write.Succeeded());
    EXPECT_EQ(Seen(onB), 1u);
    EXPECT_EQ(SimOwner("hsv0", 0), 1u);
    EXPECT_EQ(Owner(vol), 1);
    EXPECT_TRUE(Assigned(vol));
    ASSERT_EQ(TorvMachineSetLink(portA.c_str(), 1), 0);
}

// Policy 7 with both default paths dead for longer than a minute: a write may not be retried, so
// the test daemon does not move the volume to the other controller's live paths it could not use.
TEST_F(MpapPolicyTest, PolicySevenRequestThatCannotBeRetriedMovesNoVolume) {
    MpVol* vol = Vol("hsv0", 0);
    SetPolicy(vol, MP_POLICY_ACTIVE_PAIR);
    std::vector<std::string> ports;
    for (MpDevice* path : vol->fork.defaultPath) {
        ports.push_back(PortOf(NameOf(path)));
        ASSERT_EQ(TorvMachineSetLink(ports.back().c_str(), 0), 0);
        ASSERT_EQ(MpmTestPath(path, vol, 0, nullptr), 0);
        ASSERT_TRUE(path->dead);
    }
    TorvClockAdvance(70 * kMpapSecond);
    TorvBaseWaitIdle();

    MpIoRequest write;
    WriteAndWait(&write, vol, 13);
    EXPECT_EQ(write.Completions(), 1u);
    EXPECT_FALSE(write.Succeeded());
    EXPECT_EQ(SimOwner("hsv0", 0), 0u);
    EXPECT_EQ(Owner(vol), 0);
    EXPECT_FALSE(Assigned(vol));
    for (const std::string& port : ports) ASSERT_EQ(TorvMachineSetLink(port.c_str(), 1), 0);
}

// Under policy 6 a write that arrives on a native path of the passive controller finds no path
// at first; its retry moves the volume to that controller and it goes down its arrival path.
TEST_F(MpapPolicyTest, PolicySixMovesTheVolumeToTheArrivalPathsController) {
    MpVol* vol = Vol("hsv0", 0);
    SetPolicy(vol, MP_POLICY_ARRIVAL_ONLY);
    MpDevice* arrival = PathOf("bus1:hsv0:B-0:lun0");
    ASSERT_NE(arrival, nullptr);
    u64 there = CountWrites("bus1:hsv0:B-0:lun0");
    ASSERT_EQ(Write(arrival->pathDevice, 9), STATUS_SUCCESS);
    EXPECT_EQ(SimOwner("hsv0", 0), 1u);
    EXPECT_EQ(Owner(vol), 1);
    EXPECT_EQ(Seen(there), 1u);
    EXPECT_TRUE(Assigned(vol));
}

// Whether a failed request may still be retried: its arrival path under policy 6, the default
// paths under policy 7, any path otherwise; alive, or dead for less than a minute.
TEST_F(MpapPolicyTest, ARequestIsRetryableWhileItsPathsMayServe) {
    constexpr u32 kOther = 3;  // a policy that keeps to no path
    MpVol* vol = Vol("hsg0", 0);
    MpDevice* arrival = PathOf("bus0:hsg0:B-1:lun0");
    const u32 before = vol->policy;
    struct Case {
        u32 policy;
        bool onVolume;
        u64 deadFor;  // seconds every path of the kind has been dead; 0 alive
        int retry;
    } cases[] = {
        {MP_POLICY_ARRIVAL_ONLY, false, 0, 1},  {MP_POLICY_ARRIVAL_ONLY, false, 30, 1},
        {MP_POLICY_ARRIVAL_ONLY, false, 90, 0}, {MP_POLICY_ACTIVE_PAIR, true, 0, 1},
        {MP_POLICY_ACTIVE_PAIR, true, 30, 1},   {MP_POLICY_ACTIVE_PAIR, true, 90, 0},
        {MP_POLICY_ARRIVAL_ONLY, true, 90, 0},  {kOther, true, 30, 1},
        {kOther, true, 90, 0},
    };
    TorvClockAdvance(200 * kMpapSecond);
    TorvBaseWaitIdle();
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "policy " << c.policy << " on volume " << c.onVolume << " dead for "
                                          << c.deadFor);
        MpTirp r{};
        r.vol = vol;
        r.arrival = c.onVolume ? vol->pseudoPath : arrival;
        TorvGetLock(&vol->MpVolLock);
        vol->policy = c.policy;
        MpapSetDefaultPaths(vol);
        u64 now = UlkPlatformGetTime();
        for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) {
            bool ofKind = c.policy == MP_POLICY_ARRIVAL_ONLY && !c.onVolume ? path == arrival
                          : c.policy == kOther                            ? true
                                                                          : path == vol->fork.defaultPath[0] ||
                                                                                path == vol->fork.defaultPath[1];
            path->dead = ofKind && c.deadFor != 0;
            path->deathTime = path->dead ? now - c.deadFor * kMpapSecond : 0;
        }
        TorvPutLock(&vol->MpVolLock);
        EXPECT_EQ(MpCanRetry(&r), c.retry);
    }
    TorvGetLock(&vol->MpVolLock);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) path->dead = 0;
    vol->policy = before;
    MpapSetDefaultPaths(vol);
    TorvPutLock(&vol->MpVolLock);
}

}  // namespace
