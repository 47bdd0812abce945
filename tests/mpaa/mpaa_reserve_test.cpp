// Mpaa's reservations: a host's SCSI-2 RESERVE becomes a persistent reservation under the
// package's key, registered on every path first, which another host (a second initiator on the
// simulated array) meets whichever port it uses; RELEASE frees it; it outlives the path it was
// taken through; READ KEYS reads again with room for every key announced; a bus reset settles
// the package's own reservation first; host registrations reach every path that takes them and
// are replayed on a path after its test.
#include "mpaa_machine.h"
// After the simulator's headers, whose names the platform's SCSI macros would replace.
#include "mp_host_request.h"
#include "mp_pr_translate.h"
#include "mpaa_w2k.h"

namespace {

constexpr u64 kForeignKey = 0x0F0F0F0F0F0F0F0Full;
// A key of another host of the package.
constexpr u64 kPackageKey = MP_PR_KEY_PREFIX << 48 | 0x42;

std::vector<u8> PrOutList(u64 key, u64 serviceActionKey) {
    std::vector<u8> list(MP_PR_OUT_LIST_SIZE, 0);
    for (u32 i = 0; i < 8; i++) {
        list[i] = static_cast<u8>(key >> (56 - 8 * i));
        list[8 + i] = static_cast<u8>(serviceActionKey >> (56 - 8 * i));
    }
    return list;
}

u64 Get64(const u8* at) {
    u64 value = 0;
    for (u32 i = 0; i < 8; i++) value = value << 8 | at[i];
    return value;
}

class MpaaReserveTest : public MpaaMachineTest {
protected:
    // The array and LUN whose volume the tests reserve.
    std::string array_ = "hpxp";

    void BootWithOtherHost() {
        Boot();
        if (HasFatalFailure()) return;
        other_ = AddHost("node2");
    }

    // Another host: an initiator of its own, its power-on unit attention already reported.
    u32 AddHost(const char* name) {
        u32 host = SimAddInitiator(TorvMachineNetwork(), name);
        EXPECT_NE(host, SIM_NONE);
        for (u32 port = 0; port < 2; port++) Execute(host, port, {0x00, 0, 0, 0, 0, 0});
        return host;
    }

    std::string PathName(u32 bus, u32 port) const {
        return "bus" + std::to_string(bus) + ":" + array_ + ":" + (port == 0 ? "CL1A" : "CL2B") + ":lun0";
    }
    mpaa::MpDevice* Path(u32 bus, u32 port) const { return ClaimedPath(PathIndex(PathName(bus, port))); }
    mpaa::MpVol* Vol() const { return Path(0, 0)->vol; }
    TorvDev* VolumeDevice() const {
        EXPECT_NE(Vol()->volumeDevice, nullptr);
        return Vol()->volumeDevice->pathDevice;
    }

    // A command of a host of the test on one array port of the volume's LUN.
    TorvTargetResult Execute(u32 host, u32 port, std::vector<u8> cdb, std::vector<u8>* data = nullptr,
                             u32 direction = TORV_TARGET_NO_DATA) {
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(0, port))];
        TorvTargetResult result{};
        SimExecute(TorvMachineNetwork(), host, p.Array, p.Port, p.Lun, cdb.data(), static_cast<u32>(cdb.size()),
                   data != nullptr ? data->data() : nullptr, data != nullptr ? static_cast<u32>(data->size()) : 0,
                   direction, &result);
        return result;
    }
    u32 ProOut(u32 host, u32 port, u8 action, u64 key, u64 serviceActionKey) {
        std::vector<u8> list = PrOutList(key, serviceActionKey);
        return Execute(host, port, {0x5F, action, 0x06, 0, 0, 0, 0, 0, 24, 0}, &list, TORV_TARGET_DATA_OUT).ScsiStatus;
    }
    u32 OtherHostWrite(u32 port) {
        std::vector<u8> block(SIM_BLOCK_SIZE, 0x5A);
        TorvTargetResult result = Execute(other_, port, {0x2A, 0, 0, 0, 0, 16, 0, 0, 1, 0}, &block, TORV_TARGET_DATA_OUT);
        EXPECT_EQ(result.CmdStatus, TORV_CMD_COMPLETED);
        return result.ScsiStatus;
    }
    // The registered keys and the holder's key as the other host reads them.
    std::vector<u64> Keys() {
        std::vector<u8> data(8 + 8 * 100, 0);
        EXPECT_EQ(Execute(other_, 0, {0x5E, 0x00, 0, 0, 0, 0, 0, 0x03, 0x28, 0}, &data, TORV_TARGET_DATA_IN).ScsiStatus,
                  SCSISTAT_GOOD);
        u32 length = static_cast<u32>(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
        std::vector<u64> keys;
        for (u32 at = 8; at < 8 + length && at + 8 <= data.size(); at += 8) keys.push_back(Get64(&data[at]));
        return keys;
    }
    u64 Holder() {
        std::vector<u8> data(24, 0);
        EXPECT_EQ(Execute(other_, 0, {0x5E, 0x01, 0, 0, 0, 0, 0, 0, 24, 0}, &data, TORV_TARGET_DATA_IN).ScsiStatus,
                  SCSISTAT_GOOD);
        return data[7] >= 16 ? Get64(&data[8]) : 0;
    }
    static u32 Count(const std::vector<u64>& keys, u64 key) {
        return static_cast<u32>(std::count(keys.begin(), keys.end(), key));
    }

    // The simulated LUN behind the volume and the nexus of one of its paths.
    SimLun* Lun() const {
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(0, 0))];
        return TorvMachineNetwork()->Arrays[p.Array]->Luns[p.Lun].get();
    }
    SimNexusId NexusOf(u32 bus, u32 port) const {
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(bus, port))];
        return SimMakeNexus(p.Initiator, TorvMachineNetwork()->Arrays[p.Array]->Ports[p.Port]->Global);
    }
    bool Registered(u32 bus, u32 port) {
        SimLun* lun = Lun();
        std::lock_guard<std::mutex> guard(lun->Lock);
        return SimPrFind(lun, NexusOf(bus, port)) != nullptr;
    }

    NTSTATUS HostScsi(std::vector<u8> cdb) { return MpIoRequest().Scsi(cdb, 0, false).SubmitSync(VolumeDevice()); }
    NTSTATUS HostRead() { return MpIoRequest().ReadWrite(true, 0, 1).SubmitSync(VolumeDevice()); }
    NTSTATUS HostRegister(u64 key, u64 serviceActionKey) {
        MpIoRequest request;
        request.Scsi({0x5F, 0x00, 0, 0, 0, 0, 0, 0, MP_PR_OUT_LIST_SIZE, 0}, MP_PR_OUT_LIST_SIZE, false)
            .Fill(PrOutList(key, serviceActionKey));
        return request.SubmitSync(VolumeDevice());
    }

    static u64 OurKey() { return MP_PR_KEY_PREFIX << 48 | (UlkPlatformGetHostId() & MP_PR_HOST_ID_MASK); }

    u32 other_ = SIM_NONE;
};

TEST_F(MpaaReserveTest, ReserveBecomesAPersistentReservationThatAnotherHostMeetsUntilRelease) {
    BootWithOtherHost();
    EXPECT_EQ(mpaa::MpReservationKey, OurKey());
    EXPECT_NE(OurKey() & MP_PR_HOST_ID_MASK, 0u);
    ASSERT_TRUE(NT_SUCCESS(HostScsi({0x16, 0, 0, 0, 0, 0})));
    EXPECT_EQ(Holder(), OurKey());
    EXPECT_EQ(Count(Keys(), OurKey()), 4u) << "every path is registered under the key";
    for (u32 port = 0; port < 2; port++) EXPECT_EQ(OtherHostWrite(port), SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_TRUE(NT_SUCCESS(HostRead()));

    ASSERT_TRUE(NT_SUCCESS(HostScsi({0x17, 0, 0, 0, 0, 0})));
    EXPECT_EQ(Holder(), 0u);
    EXPECT_TRUE(Keys().empty()) << "the release clears every registration";
    for (u32 port = 0; port < 2; port++) EXPECT_EQ(OtherHostWrite(port), SCSISTAT_GOOD);
}

TEST_F(MpaaReserveTest, ReservationSurvivesTheLossOfThePathItWasTakenThrough) {
    BootWithOtherHost();
    ASSERT_TRUE(NT_SUCCESS(HostScsi({0x16, 0, 0, 0, 0, 0})));
    std::string taken;
    {
        SimLun* lun = Lun();
        std::lock_guard<std::mutex> guard(lun->Lock);
        for (u32 bus = 0; bus < 2; bus++)
            for (u32 port = 0; port < 2; port++)
                if (lun->Pr.Holder == NexusOf(bus, port)) taken = PathName(bus, port);
    }
    ASSERT_FALSE(taken.empty());
    ASSERT_EQ(TorvMachineSetLink(taken.c_str(), 0), 0);
    mpaa::MpDevice* lost = ClaimedPath(PathIndex(taken));
    EXPECT_EQ(mpaa::MpTestPath(lost, lost->vol, 0), 0);
    EXPECT_EQ(lost->dead, 1u);

    EXPECT_EQ(Holder(), OurKey());
    for (u32 i = 0; i < 4; i++) EXPECT_TRUE(NT_SUCCESS(HostRead())) << "the other registered paths carry I/O";
    for (u32 port = 0; port < 2; port++) EXPECT_EQ(OtherHostWrite(port), SCSISTAT_RESERVATION_CONFLICT);
    ASSERT_TRUE(NT_SUCCESS(HostScsi({0x17, 0, 0, 0, 0, 0})));
    EXPECT_EQ(Holder(), 0u);
}

TEST_F(MpaaReserveTest, ReserveLostToAForeignHolderReportsConflictAndLeavesNoRegistration) {
    BootWithOtherHost();
    ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_REGISTER, 0, kForeignKey), SCSISTAT_GOOD);
    ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_RESERVE, kForeignKey, 0), SCSISTAT_GOOD);

    MpIoRequest reserve;
    reserve.Scsi({0x16, 0, 0, 0, 0, 0}, 0, false);
    EXPECT_FALSE(NT_SUCCESS(reserve.SubmitSync(VolumeDevice())));
    EXPECT_EQ(reserve.SrbRecord().ScsiStatus, SCSISTAT_RESERVATION_CONFLICT);
    EXPECT_EQ(Holder(), kForeignKey);
    EXPECT_EQ(Keys(), std::vector<u64>{kForeignKey}) << "the host is left unregistered";
}

TEST_F(MpaaReserveTest, ReserveTakesTheVolumeFromEveryCompetitorWhenReadKeysMustReadAgain) {
    BootWithOtherHost();
    // 40 registrations of other hosts besides the four of this host: more than the first READ
    // KEYS has room for.
    for (u32 host = 0; host < 20; host++) {
        u32 initiator = AddHost(("rival" + std::to_string(host)).c_str());
        for (u32 port = 0; port < 2; port++)
            ASSERT_EQ(ProOut(initiator, port, mpaa::MP_PRO_REGISTER, 0, kForeignKey + 2 * host + port), SCSISTAT_GOOD);
    }
    ASSERT_TRUE(NT_SUCCESS(HostScsi({0x16, 0, 0, 0, 0, 0})));
    EXPECT_EQ(Holder(), OurKey());
    EXPECT_EQ(Keys(), std::vector<u64>(4, OurKey())) << "every competitor was preempted";
}

TEST_F(MpaaReserveTest, ACommandMeetingUnitAttentionThirtyTwoTimesFailsTheReserveWithOneMessage) {
    BootWithOtherHost();
    const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(0, 0))];
    SimFaultRule rule;
    rule.Scope = SimScope{SIM_SCOPE_LUN, 0, p.Array, 0, p.Lun};
    rule.Opcode = 0x5E;
    rule.Count = 100;
    rule.Kind = SIM_FAULT_CHECK_CONDITION;
    rule.SenseKey = SCSI_SENSE_UNIT_ATTENTION;
    rule.Asc = 0x2A;
    rule.Ascq = 0x03;
    u64 id = SimAddFault(TorvMachineNetwork(), rule);
    ASSERT_NE(id, 0u);
    TorvLogClear();
    EXPECT_FALSE(NT_SUCCESS(HostScsi({0x16, 0, 0, 0, 0, 0})));
    // Each of the 32 tries reaches the array (the core may send a failed one once more itself),
    // and the translation gave up before the array stopped answering so.
    i64 remaining = SimFaultRemaining(TorvMachineNetwork(), id);
    EXPECT_GE(100 - remaining, 32);
    EXPECT_GT(remaining, 0);
    u32 messages = 0;
    for (const TorvTraceLine& line : TorvLogTraceSnapshot())
        messages += line.Text == "SCSI-2 Translation command failed after the maximum number of retries!";
    EXPECT_EQ(messages, 1u);
    SimRemoveFault(TorvMachineNetwork(), id);
    EXPECT_EQ(Holder(), 0u);
    EXPECT_TRUE(Keys().empty());
}

TEST(MpaaReadKeys, KeysAreCountedByWhatArrivedTheBufferAndTheAdditionalLength) {
    struct Case {
        u32 additional, transferred, size, keys;
    };
    for (const Case& c : std::initializer_list<Case>{
             {40 * 8, 248, 248, 30},          // announces more than the buffer holds
             {3 * 8, 248, 248, 3},            // the additional length ends the list
             {40 * 8, 8 + 5 * 8 + 4, 328, 5}, // a short transfer, a partial key dropped
             {0xFFFFFFF8u, 65528, 65528, 8190},
             {16, 4, 248, 0},                 // not even the header arrived
         }) {
        std::vector<u8> reply(ULK_MAX(c.size, 8u), 0);
        for (u32 i = 0; i < 4; i++) reply[4 + i] = static_cast<u8>(c.additional >> (24 - 8 * i));
        EXPECT_EQ(mpaa::MpPrKeysInReply(reply.data(), c.transferred, c.size), c.keys) << c.additional << " " << c.transferred;
    }
}

struct BusResetCase {
    const char* name;
    u64 holder;           // the key that holds the volume before the reset; 0: this host's
    u64 afterHolder;      // 0: this host's key; 1: none
    u32 ourRegistrations; // of this host's key after the reset
};

class MpaaBusResetTest : public MpaaReserveTest, public ::testing::WithParamInterface<BusResetCase> {};

TEST_P(MpaaBusResetTest, ABusResetSettlesThePackagesOwnReservationFirst) {
    const BusResetCase& c = GetParam();
    BootWithOtherHost();
    if (c.holder == 0) {
        ASSERT_TRUE(NT_SUCCESS(HostScsi({0x16, 0, 0, 0, 0, 0})));
    } else {
        ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_REGISTER, 0, c.holder), SCSISTAT_GOOD);
        ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_RESERVE, c.holder, 0), SCSISTAT_GOOD);
    }
    MpIoRequest reset;
    reset.Srb(SRB_FUNCTION_RESET_BUS).SubmitSync(VolumeDevice());
    u64 expected = c.afterHolder == 0 ? OurKey() : c.afterHolder == 1 ? 0 : c.afterHolder;
    EXPECT_EQ(Holder(), expected);
    EXPECT_EQ(Count(Keys(), OurKey()), c.ourRegistrations);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, MpaaBusResetTest,
    ::testing::Values(BusResetCase{"Ours", 0, 1, 4},                           // released, still registered
                      BusResetCase{"PackageHost", kPackageKey, kPackageKey, 4}, // this host registers beside it
                      BusResetCase{"Foreign", kForeignKey, kForeignKey, 0}),    // left alone
    [](const ::testing::TestParamInfo<BusResetCase>& info) { return std::string(info.param.name); });

TEST_F(MpaaReserveTest, RegistrationsReachEveryPathThatTakesThemAndNewKeysAreSaved) {
    BootWithOtherHost();
    constexpr u64 kHostKey = 0x1122334455667788ull;
    // A dead path whose last probe met a reservation conflict still takes registrations.
    mpaa::MpDevice* conflicted = Path(1, 1);
    TorvGetLock(&conflicted->vol->MpVolLock);
    conflicted->dead = 1;
    conflicted->fork.reservationConflict = 1;
    TorvPutLock(&conflicted->vol->MpVolLock);
    mpaa::MpDevice* dead = Path(1, 0);
    TorvGetLock(&dead->vol->MpVolLock);
    dead->dead = 1;
    TorvPutLock(&dead->vol->MpVolLock);

    ASSERT_TRUE(NT_SUCCESS(HostRegister(0, kHostKey)));
    EXPECT_TRUE(Registered(0, 0));
    EXPECT_TRUE(Registered(0, 1));
    EXPECT_TRUE(Registered(1, 1));
    EXPECT_FALSE(Registered(1, 0)) << "a dead path without the mark takes none";
    EXPECT_EQ(conflicted->fork.reservationConflict, 0u) << "the registered path is marked no more";
    mpaa::MpVol* vol = Vol();
    EXPECT_EQ(vol->savedPrOut, 1u);
    EXPECT_EQ(vol->savedPrOutCdb[1], vol->fork.module->registrationAction);
    EXPECT_EQ(std::vector<u8>(vol->savedPrOutList, vol->savedPrOutList + MP_PR_OUT_LIST_SIZE),
              PrOutList(0, kHostKey));

    // Taking the key away goes everywhere too, but is not what a path gets replayed.
    ASSERT_TRUE(NT_SUCCESS(HostRegister(kHostKey, 0)));
    EXPECT_FALSE(Registered(0, 0));
    EXPECT_FALSE(Registered(0, 1));
    EXPECT_TRUE(Registered(1, 1)) << "dead and no longer marked, the path takes no registration";
    EXPECT_EQ(std::vector<u8>(vol->savedPrOutList, vol->savedPrOutList + MP_PR_OUT_LIST_SIZE),
              PrOutList(0, kHostKey));
}

TEST_F(MpaaReserveTest, OmnivarSavesItsRegistrationsWithItsOwnServiceAction) {
    array_ = "omnivar";
    BootWithOtherHost();
    ASSERT_TRUE(NT_SUCCESS(HostRegister(0, 0x77)));
    EXPECT_EQ(Vol()->savedPrOut, 1u);
    EXPECT_EQ(Vol()->savedPrOutCdb[1], 0x46);
    EXPECT_EQ(Count(Keys(), 0x77), 4u);
}

// hpxp made usable by command 60 alone: a good test replays the saved registration instead of
// probing, and replays once more when the first replay ended on a reset's unit attention.
class MpaaReplayTest : public MpaaReserveTest {
protected:
    MpaaReplayTest() { thirdPartyArrays_ = 0; }

    void BootWithHpxpByCommand() {
        BootWithOtherHost();
        if (HasFatalFailure()) return;
        mpaa::MpLamStateRecord state{};
        state.value = mpaa::MP_LAM_MANAGED;
        std::strcpy(state.name, "hpxp");
        ASSERT_EQ(mpaa::MpIocmd(mpaa::MP_IOCMD_SET_LAM_STATE, &state, sizeof state), VYRE_OK);
        for (u32 bus = 0; bus < 2; bus++)
            for (u32 port = 0; port < 2; port++) {
                size_t index = PathIndex(PathName(bus, port));
                ASSERT_EQ(ClaimedPath(index), nullptr);
                ASSERT_EQ(TorvMachineRemovePath(index), 0);
                ASSERT_NE(TorvMachineReattachPath(index), nullptr);
                ASSERT_NE(ClaimedPath(index), nullptr);
            }
        TorvBaseWaitIdle();
        ASSERT_EQ(Vol()->fork.module->enabledAtStart, 0u);
    }
    void Forget(u32 bus, u32 port) {
        SimLun* lun = Lun();
        SimLunGuard guard(lun);  // a change: no plain command may read the registrations meanwhile
        SimNexusId nexus = NexusOf(bus, port);
        auto& registrations = lun->Pr.Registrations;
        registrations.erase(std::remove_if(registrations.begin(), registrations.end(),
                                           [nexus](const SimRegistration& r) { return r.Nexus == nexus; }),
                            registrations.end());
    }
    void ResetAnswers(u32 bus, u32 port, u8 asc, u32 count) {
        const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(bus, port))];
        SimFaultRule rule;
        rule.Scope = SimScope{SIM_SCOPE_PATH, p.Initiator, p.Array, p.Port, p.Lun};
        rule.Opcode = 0x5F;
        rule.Count = count;
        rule.Kind = SIM_FAULT_CHECK_CONDITION;
        rule.SenseKey = SCSI_SENSE_UNIT_ATTENTION;
        rule.Asc = asc;
        ASSERT_NE(SimAddFault(TorvMachineNetwork(), rule), 0u);
    }
};

TEST_F(MpaaReplayTest, AGoodTestReplaysTheSavedRegistrationAlsoAfterAResetUnitAttention) {
    BootWithHpxpByCommand();
    ASSERT_TRUE(NT_SUCCESS(HostRegister(0, 0x99)));
    ASSERT_EQ(Count(Keys(), 0x99), 4u);

    Forget(0, 0);
    mpaa::MpDevice* path = Path(0, 0);
    EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
    EXPECT_TRUE(Registered(0, 0)) << "the test replayed the registration";

    // Both tries of the first replay meet a reset: the second replay gets through.
    Forget(0, 1);
    ResetAnswers(0, 1, 0x29, 2);
    path = Path(0, 1);
    EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
    EXPECT_TRUE(Registered(0, 1));

    // Any other unit attention ends the replay.
    Forget(1, 0);
    ResetAnswers(1, 0, 0x2A, 2);
    path = Path(1, 0);
    EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
    EXPECT_FALSE(Registered(1, 0));
}

struct TranslatedCase {
    const char* name;
    bool passThrough;       // a SCSI pass-through, else an SRB
    std::vector<u8> cdb;
    bool translated;        // the volume is then reserved under the package's key
};

class MpaaTranslatedTest : public MpaaReserveTest, public ::testing::WithParamInterface<TranslatedCase> {};

TEST_P(MpaaTranslatedTest, OnlyPlainReservationsAreTranslated) {
    const TranslatedCase& c = GetParam();
    BootWithOtherHost();
    MpIoRequest request;
    if (c.passThrough) {
        request.PassThrough(c.cdb, {});
    } else {
        request.Scsi(c.cdb, 0, false);
    }
    request.SubmitSync(VolumeDevice());
    // Read on the array itself: a reservation passed down may bar the other host's queries.
    SimLun* lun = Lun();
    std::lock_guard<std::mutex> guard(lun->Lock);
    EXPECT_EQ(lun->Pr.Reserved, c.translated);
    EXPECT_EQ(lun->Pr.Registrations.size(), c.translated ? 4u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, MpaaTranslatedTest,
    ::testing::Values(TranslatedCase{"PassThroughReserve10", true, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
                      TranslatedCase{"PassThroughReserve6", true, {0x16, 0, 0, 0, 0, 0}, true},
                      // A third-party reservation goes to the array as it is.
                      TranslatedCase{"PassThroughThirdParty", true, {0x56, 0x10, 0, 0, 0, 0, 0, 0, 0, 0}, false},
                      // An SRB's RESERVE(6) is translated whatever its other bytes say ...
                      TranslatedCase{"SrbReserve6", false, {0x16, 0x10, 0, 0, 0, 0}, true},
                      // ... and its RESERVE(10) is passed down like any other command.
                      TranslatedCase{"SrbReserve10", false, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false}),
    [](const ::testing::TestParamInfo<TranslatedCase>& info) { return std::string(info.param.name); });

struct ProbeCase {
    const char* family;
    bool foreignReservation;  // another host holds the volume with type 6
    bool registered;          // this host's key is registered on the path
    bool unitAttention;       // the path has a unit attention to report first
    u32 conflict;             // the path's reservation-conflict mark after its test
};

class MpaaProbeTest : public MpaaReserveTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(MpaaProbeTest, TheProbeAfterAGoodTestMarksAReservationConflict) {
    const ProbeCase& c = GetParam();
    array_ = c.family;
    BootWithOtherHost();
    if (c.registered) {
        ASSERT_TRUE(NT_SUCCESS(HostRegister(0, OurKey())));
    }
    if (c.foreignReservation) {
        ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_REGISTER, 0, kForeignKey), SCSISTAT_GOOD);
        ASSERT_EQ(ProOut(other_, 0, mpaa::MP_PRO_RESERVE, kForeignKey, 0), SCSISTAT_GOOD);
    }
    const SimPathInfo& p = TorvMachinePaths()[PathIndex(PathName(0, 0))];
    if (c.unitAttention) {
        ASSERT_EQ(SimRaiseUnitAttention(TorvMachineNetwork(), p.Array, p.Lun, 0x2A, 0x01), 0);
    }
    mpaa::MpDevice* path = Path(0, 0);
    EXPECT_EQ(mpaa::MpTestPath(path, path->vol, 0), 0);
    EXPECT_EQ(path->dead, 0u) << "the probe's answer does not fail the test";
    EXPECT_EQ(path->fork.reservationConflict, c.conflict);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, MpaaProbeTest,
    ::testing::Values(ProbeCase{"ess", true, false, false, 1},      // MODE SENSE: a reader is refused
                      ProbeCase{"omnivar", true, false, true, 1},   // once more after the unit attention
                      ProbeCase{"ess", true, true, false, 0},       // a registrant may read
                      ProbeCase{"hpxp", true, false, true, 0},      // TEST UNIT READY is never refused
                      ProbeCase{"hitachi", false, false, true, 0}), // nothing held
    [](const ::testing::TestParamInfo<ProbeCase>& info) {
        return std::string(info.param.family) + (info.param.foreignReservation ? "Reserved" : "Free") +
               (info.param.registered ? "Registered" : "") + (info.param.unitAttention ? "AfterUnitAttention" : "");
    });

}  // namespace
