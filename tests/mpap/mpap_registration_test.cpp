// A host's persistent-reservation registration on Mpap's machine: it reaches the array once over
// each alive path of both controllers, goes on past a path that cannot take it, is finished with
// the last success (or fails when no path took it), and no later path test repeats it; a SCSI-2
// RESERVE lost to another host answers RESERVATION CONFLICT.
#include <map>

#include "mp_host_request.h"
#include "mp_pr_translate.h"
#include "mpap_machine.h"
#include "mpap_native_commands.h"
#include "mpm_log.h"

namespace {

using namespace mpap;

class MpapRegistrationTest : public MpapMachineTest {
protected:
    void SetUp() override {
        Boot();
        MpapTakeUnitAttentions();
    }

    static constexpr i64 kCountFrom = 1000000;
    static constexpr u64 kHostKey = 0x1122334455667788ull;

    // One rule per path of the LUN counting the PERSISTENT RESERVE OUTs reaching it, by path name.
    static std::map<std::string, u64> CountProOut(const char* array, u32 lun) {
        std::map<std::string, u64> rules;
        SimNetwork* net = TorvMachineNetwork();
        for (u32 bus = 0; bus < 2; bus++) {
            for (const char* port : {"A-0", "A-1", "B-0", "B-1"}) {
                SimFaultRule rule;
                rule.Scope = {SIM_SCOPE_PATH, SimFindBus(net, bus), SimArray(array), SimFindPort(net, SimArray(array), port),
                              lun};
                rule.Opcode = 0x5F;
                rule.Count = static_cast<u32>(kCountFrom);
                rule.Kind = SIM_FAULT_DELAY;
                std::string name = "bus" + std::to_string(bus) + ":" + array + ":" + port + ":lun" + std::to_string(lun);
                rules[name] = SimAddFault(net, rule);
            }
        }
        return rules;
    }
    static u32 Seen(u64 rule) { return static_cast<u32>(kCountFrom - SimFaultRemaining(TorvMachineNetwork(), rule)); }
    static std::vector<u8> RegisterList() {
        std::vector<u8> list(24, 0);
        for (int i = 0; i < 8; i++) list[8 + i] = static_cast<u8>(kHostKey >> (56 - 8 * i));
        return list;
    }
    static const std::vector<u8>& RegisterCdb() {
        static const std::vector<u8> cdb = {0x5F, MP_PRO_REGISTER_IGNORE, 0, 0, 0, 0, 0, 0, 24, 0};
        return cdb;
    }
    static void SetDead(MpDevice* path, int dead) {
        TorvGetLock(&path->vol->MpVolLock);
        path->dead = dead;
        path->deathTime = dead ? UlkPlatformGetTime() : 0;
        TorvPutLock(&path->vol->MpVolLock);
    }
};

// Which paths a registration reaches: every alive one once, whether it arrives as an SRB or a
// pass-through, past ports that have gone without its knowing and past paths it knows dead.
TEST_F(MpapRegistrationTest, ARegistrationReachesEachAlivePathOnce) {
    struct Case {
        const char* name;
        bool passThrough;
        const char* portDown;   // a port gone, not yet found dead
        const char* deadPath;   // a path known dead
    } cases[] = {
        {"srb", false, nullptr, nullptr},
        {"pass-through", true, nullptr, nullptr},
        {"a port gone", false, "hsg0:B-1", nullptr},
        {"a dead path", false, nullptr, "bus1:hsg0:A-0:lun0"},
    };
    MpLogMask |= MP_LOG_SCSI_ERROR;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TorvLogClear();
        MpVol* vol = Vol("hsg0", 0);
        std::map<std::string, u64> rules = CountProOut("hsg0", 0);
        if (c.portDown != nullptr) {
            ASSERT_EQ(TorvMachineSetLink(c.portDown, 0), 0);
        }
        if (c.deadPath != nullptr) SetDead(PathOf(c.deadPath), 1);
        MpIoRequest request;
        if (c.passThrough) {
            request.PassThrough(RegisterCdb(), RegisterList());
        } else {
            request.Scsi(RegisterCdb(), 24, false).Fill(RegisterList());
        }
        EXPECT_EQ(request.SubmitSync(vol->pseudoPath->device), STATUS_SUCCESS);
        EXPECT_EQ(Traced("MpapDispatchDown: Register/Unregister failed"), c.portDown != nullptr)
            << "only a send that failed is traced";
        u32 reached = 0;
        for (const auto& [name, rule] : rules) {
            bool skipped = (c.portDown != nullptr && name.find(c.portDown + 5) != std::string::npos &&
                            name.find("hsg0") != std::string::npos) ||
                           (c.deadPath != nullptr && name == c.deadPath);
            EXPECT_EQ(Seen(rule), skipped ? 0u : 1u) << name;
            reached += Seen(rule);
        }
        // Later path tests send no registration.
        TorvClockAdvance(4000 * kMpapSecond);
        TorvBaseWaitIdle();
        u32 total = 0;
        for (const auto& [name, rule] : rules) total += Seen(rule);
        EXPECT_EQ(total, reached);
        for (const auto& [name, rule] : rules) SimRemoveFault(TorvMachineNetwork(), rule);
        if (c.portDown != nullptr) {
            ASSERT_EQ(TorvMachineSetLink(c.portDown, 1), 0);
        }
        if (c.deadPath != nullptr) SetDead(PathOf(c.deadPath), 0);
        TorvClockAdvance(4000 * kMpapSecond);
        TorvBaseWaitIdle();
    }
}

// With no alive path a registration is never sent and fails, at once rather than after waiting
// for paths to come back.
TEST_F(MpapRegistrationTest, ARegistrationWithNoAlivePathFails) {
    MpVol* vol = Vol("hsv0", 1);
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) SetDead(path, 1);
    std::map<std::string, u64> rules = CountProOut("hsv0", 1);
    MpIoRequest request;
    EXPECT_NE(request.Scsi(RegisterCdb(), 24, false).Fill(RegisterList()).SubmitSync(vol->pseudoPath->device),
              STATUS_SUCCESS);
    for (const auto& [name, rule] : rules) EXPECT_EQ(Seen(rule), 0u) << name;
    for (MpDevice* path = vol->paths; path != nullptr; path = path->volNext) SetDead(path, 0);
}

// A RESERVE over another host's reservation with this host not registered is lost: the host's
// SRB reads RESERVATION CONFLICT.
TEST_F(MpapRegistrationTest, AReserveLostToAnotherHostAnswersReservationConflict) {
    MpVol* vol = Vol("hsv0", 0);
    const std::string other = "bus1:hsv0:A-0:lun0";
    constexpr u64 kForeign = MP_PR_KEY_PREFIX << 48 | 0x0000DEADBEEFull;
    ASSERT_EQ(MpapProOutOn(other, MP_PRO_REGISTER, 0, kForeign), 0u);
    ASSERT_EQ(MpapProOutOn(other, MP_PRO_RESERVE, kForeign, 0), 0u);
    MpIoRequest reserve;
    EXPECT_NE(reserve.Scsi({0x16, 0, 0, 0, 0, 0}, 0, false).SubmitSync(vol->pseudoPath->device), STATUS_SUCCESS);
    EXPECT_EQ(reserve.SrbRecord().ScsiStatus, MP_SCSI_RESERVATION_CONFLICT);
}

}  // namespace
