// The reservation engine in the manner of a target conformance suite: persistent reservation
// types against registered and unregistered initiators, the registration rules, PREEMPT and
// CLEAR, REPORT CAPABILITIES, and SPC-2 RESERVE/RELEASE between two initiators and beside
// persistent reservations.
#include "sim_test_support.h"

namespace {

// Each key repeats one byte, so a test can tell whose key it sees from a single byte, such as 0xA1
// at byte 8 of READ RESERVATION.
constexpr u64 kKeyA = 0xA1A1A1A1A1A1A1A1ull, kKeyB = 0xB2B2B2B2B2B2B2B2ull;
constexpr u32 kLun = 0;

class SimReservationTest : public SimNetworkTest {
protected:
    // A nexus is an initiator and a port, so both ports are drained for both hosts. Tests that add
    // another initiator have to drain it themselves, since Classify fails on a pending unit
    // attention.
    void SetUp() override {
        SimNetworkTest::SetUp();
        a = SimAddInitiator(net, "host A");
        b = SimAddInitiator(net, "host B");
        for (u32 i : {a, b})
            for (u32 p : {kPortA, kPortB}) DrainUnitAttentions(i, p, kLun);
    }
    // key is the key the sender claims to be registered with. saKey depends on the action: the new
    // key for a registration, where 0 unregisters, and the victim's key for PREEMPT.
    TorvTargetResult PrOutCmd(u32 initiator, u8 action, u8 type, u64 key, u64 saKey, u32 port = kPortA) {
        return Out(initiator, port, kLun, PrOut(action, type), PrList(key, saKey));
    }
    // Sends a current key of 0, which is accepted only from a nexus that is not registered yet. To
    // change a key, call PrOutCmd with the old one. A failed ASSERT here leaves this helper, not
    // the calling test.
    void Register(u32 initiator, u64 key, u32 port = kPortA) {
        ASSERT_TRUE(IsGood(PrOutCmd(initiator, 0x00, 0, 0, key, port)));
    }
    bool Reads(u32 initiator, u32 port = kPortA) {
        TorvTargetResult r;
        ReadBlock(initiator, port, kLun, 0, &r);
        return Classify(r);
    }
    bool Writes(u32 initiator, u32 port = kPortA) {
        return Classify(WriteBlock(initiator, port, kLun, 0, Pattern(9, 512)));
    }
    // true GOOD, false RESERVATION CONFLICT; anything else fails the test.
    bool Classify(const TorvTargetResult& r) {
        // A unit attention is neither of the two and fails here, so a test has to consume an
        // expected one before it calls Reads or Writes. In turn, a passing call shows that none
        // was pending.
        EXPECT_TRUE(IsGood(r) || HasStatus(r, 0x18)) << Describe(r);
        return IsGood(r);
    }
    // Keys come back in the order the target lists them. The 256-byte buffer holds the 8-byte
    // header and up to 31 keys.
    std::vector<u64> Keys(u32 initiator, u32* generation = nullptr) {
        std::vector<u8> data(256);
        EXPECT_TRUE(IsGood(In(initiator, kPortA, kLun, PrIn(0), &data)));
        if (generation) *generation = (u32)data[0] << 24 | data[1] << 16 | data[2] << 8 | data[3];
        std::vector<u64> keys;
        u32 length = (u32)data[4] << 24 | data[5] << 16 | data[6] << 8 | data[7];
        // The length counts only the bytes after the header: two keys give 16, and at takes the
        // values 8 and 16.
        for (u32 at = 8; at < 8 + length; at += 8) {
            u64 k = 0;
            for (int i = 0; i < 8; i++) k = k << 8 | data[at + i];
            keys.push_back(k);
        }
        return keys;
    }
    u32 a = 0, b = 0;
};

// What host B may do while host A holds a reservation of this type.
struct AccessCase {
    u8 Type;
    bool BRegistered;
    bool BReads, BWrites;
};

const AccessCase kAccess[] = {
    {1, false, true, false},  {1, true, true, false},   // Write Exclusive
    {3, false, false, false}, {3, true, false, false},  // Exclusive Access
    {5, false, true, false},  {5, true, true, true},    // Write Exclusive, Registrants Only
    {6, false, false, false}, {6, true, true, true},    // Exclusive Access, Registrants Only
    {7, false, true, false},  {7, true, true, true},    // Write Exclusive, All Registrants
    {8, false, false, false}, {8, true, true, true},    // Exclusive Access, All Registrants
};

// Finds the row for an unregistered B, which also holds for A's second port. A type that is not in
// the table reads as no access.
bool UnregisteredReads(u8 type) {
    for (const AccessCase& c : kAccess)
        if (c.Type == type && !c.BRegistered) return c.BReads;
    return false;
}

TEST_F(SimReservationTest, WhoMayReadAndWriteUnderEachReservationType) {
    // Each pass relies on the CLEAR at the end of the one before: with a registration left over,
    // Register's zero key would be refused.
    for (const AccessCase& c : kAccess) {
        SCOPED_TRACE("type " + std::to_string(c.Type) + (c.BRegistered ? ", B registered" : ", B not registered"));
        Register(a, kKeyA);
        if (c.BRegistered) Register(b, kKeyB);
        ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, c.Type, kKeyA, 0)));
        EXPECT_TRUE(Reads(a));
        EXPECT_TRUE(Writes(a));
        EXPECT_EQ(Reads(b), c.BReads);
        EXPECT_EQ(Writes(b), c.BWrites);
        // A's other port is another nexus, and it is not registered.
        EXPECT_EQ(Reads(a, kPortB), UnregisteredReads(c.Type));
        // No type lets an unregistered nexus write, so this needs no lookup in the table.
        EXPECT_FALSE(Writes(a, kPortB));
        // Commands that move no data are never refused.
        EXPECT_TRUE(IsGood(Run(b, kPortA, kLun, Tur())));
        // The temporary buffer lives until the end of the full expression, so it outlasts the
        // command.
        EXPECT_TRUE(IsGood(Run(b, kPortA, kLun, ReadCapacity10(), std::vector<u8>(8).data(), 8, TORV_TARGET_DATA_IN)));
        // Clean up through CLEAR, which also drops the registrations.
        ASSERT_TRUE(IsGood(PrOutCmd(a, 0x03, 0, kKeyA, 0)));
        // A registered B gets a unit attention from the CLEAR, and Writes below would fail on it.
        DrainUnitAttentions(b, kPortA, kLun);
        EXPECT_TRUE(Writes(b));
    }
}

TEST_F(SimReservationTest, RegistrationNeedsTheCurrentKey) {
    EXPECT_TRUE(HasStatus(PrOutCmd(a, 0x00, 0, kKeyA, kKeyA), 0x18)) << "unregistered with a key";
    Register(a, kKeyA);
    EXPECT_TRUE(HasStatus(PrOutCmd(a, 0x00, 0, kKeyB, 0x77), 0x18)) << "the wrong key";
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x00, 0, kKeyA, 0x77)));  // changes the key
    // The key 0x1234 belongs to nobody. This action does not look at it, and it registers a nexus
    // that had no registration.
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x06, 0, 0x1234, kKeyB))) << "REGISTER AND IGNORE EXISTING KEY";
    u32 generation;
    // A changed its key in place and so still comes first.
    EXPECT_EQ(Keys(a, &generation), (std::vector<u64>{0x77, kKeyB}));
    // Three registrations succeeded: A's, its change of key and B's. The two refused ones did not
    // count.
    EXPECT_EQ(generation, 3u);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x00, 0, 0x77, 0)));  // unregisters
    EXPECT_EQ(Keys(a), (std::vector<u64>{kKeyB}));
}

TEST_F(SimReservationTest, ReserveAndReleaseFollowTheHolder) {
    EXPECT_TRUE(HasStatus(PrOutCmd(a, 0x01, 1, kKeyA, 0), 0x18)) << "an unregistered nexus cannot reserve";
    Register(a, kKeyA);
    Register(b, kKeyB);
    EXPECT_TRUE(HasSense(PrOutCmd(a, 0x01, 2, kKeyA, 0), 5, 0x24, 0)) << "type 2 does not exist";
    // The high four bits are the scope and the low four the type, so 0x11 is type 1 with scope 1.
    EXPECT_TRUE(HasSense(PrOutCmd(a, 0x01, 0x11, kKeyA, 0), 5, 0x24, 0)) << "only the LU scope";
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 5, kKeyA, 0)));
    EXPECT_TRUE(IsGood(PrOutCmd(a, 0x01, 5, kKeyA, 0))) << "the same reservation again";
    EXPECT_TRUE(HasStatus(PrOutCmd(a, 0x01, 6, kKeyA, 0), 0x18)) << "another type";
    EXPECT_TRUE(HasStatus(PrOutCmd(b, 0x01, 5, kKeyB, 0), 0x18)) << "another holder";

    // An 8-byte header and one 16-byte reservation descriptor. Byte 7 is the length that follows,
    // 8 to 15 are the holder's key and 21 is scope and type.
    std::vector<u8> data(24);
    ASSERT_TRUE(IsGood(In(b, kPortA, kLun, PrIn(1), &data)));
    EXPECT_EQ(data[7], 16);
    EXPECT_EQ(data[8], 0xA1);
    EXPECT_EQ(data[21], 5);

    EXPECT_TRUE(IsGood(PrOutCmd(b, 0x02, 5, kKeyB, 0))) << "a non-holder's release changes nothing";
    u32 c = SimAddInitiator(net, "unregistered");
    DrainUnitAttentions(c, kPortA, kLun);
    // Shows that the reservation outlived B's release: under type 5 a registered B could write
    // anyway, so it takes an unregistered host to see it.
    EXPECT_FALSE(Writes(c));
    EXPECT_TRUE(HasSense(PrOutCmd(a, 0x02, 6, kKeyA, 0), 5, 0x26, 0x04)) << "release of another type";
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x02, 5, kKeyA, 0)));
    // This also consumes B's unit attention, without which the READ RESERVATION below would not be
    // answered.
    EXPECT_TRUE(HasSense(Run(b, kPortA, kLun, Tur()), 6, 0x2A, 0x04)) << "registrants hear of the release";
    EXPECT_TRUE(IsGood(Run(a, kPortA, kLun, Tur()))) << "not the releasing nexus";
    ASSERT_TRUE(IsGood(In(b, kPortA, kLun, PrIn(1), &data)));
    EXPECT_EQ(data[7], 0);
}

TEST_F(SimReservationTest, UnregisteringTheHolderReleasesButAllRegistrantsKeepTheirs) {
    Register(a, kKeyA);
    Register(b, kKeyB);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 1, kKeyA, 0)));
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x00, 0, kKeyA, 0)));
    // With one holder the reservation ends when that holder unregisters. B is told nothing: Writes
    // would fail on a unit attention.
    EXPECT_TRUE(Writes(b)) << "Write Exclusive went with its holder";

    Register(a, kKeyA);
    // Under type 8 every registrant is a holder, so A's leaving does not end the reservation while
    // B remains.
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 8, kKeyA, 0)));
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x00, 0, kKeyA, 0)));
    EXPECT_FALSE(Reads(a)) << "an all-registrants reservation stays while B is registered";
    EXPECT_TRUE(Reads(b));
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x00, 0, kKeyB, 0)));
    EXPECT_TRUE(Reads(a)) << "the last registrant took it along";
}

TEST_F(SimReservationTest, PreemptTakesTheReservationAndTheVictimsRegistrations) {
    Register(a, kKeyA);
    // Both of A's nexuses carry the same key, so a single PREEMPT naming that key removes both
    // registrations.
    Register(a, kKeyA, kPortB);
    Register(b, kKeyB);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 3, kKeyA, 0)));
    EXPECT_TRUE(HasSense(PrOutCmd(b, 0x04, 3, kKeyB, 0), 5, 0x26, 0)) << "a zero victim key";
    EXPECT_TRUE(HasStatus(PrOutCmd(b, 0x04, 3, kKeyB, 0x999), 0x18)) << "nobody has that key";
    // Takes over with type 6 in place of A's type 3; the reservation read back below shows B's key
    // and the new type.
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x04, 6, kKeyB, kKeyA)));
    EXPECT_EQ(Keys(b), (std::vector<u64>{kKeyB}));
    // Each preempted nexus has its own unit attention. This one has to be consumed before Reads(a)
    // can see the conflict.
    EXPECT_TRUE(HasSense(Run(a, kPortA, kLun, Tur()), 6, 0x2A, 0x05));
    EXPECT_TRUE(HasSense(Run(a, kPortB, kLun, Tur()), 6, 0x2A, 0x05));
    EXPECT_FALSE(Reads(a)) << "B holds Exclusive Access, Registrants Only";
    EXPECT_TRUE(Writes(b));
    std::vector<u8> data(24);
    ASSERT_TRUE(IsGood(In(b, kPortA, kLun, PrIn(1), &data)));
    EXPECT_EQ(data[8], 0xB2);
    EXPECT_EQ(data[21], 6);
    EXPECT_TRUE(HasStatus(PrOutCmd(a, 0x01, 6, kKeyA, 0), 0x18)) << "A is no longer registered";
}

TEST_F(SimReservationTest, APreemptThatChangesTheTypeTellsTheRemainingRegistrants) {
    u32 c = SimAddInitiator(net, "host C");
    DrainUnitAttentions(c, kPortA, kLun);
    Register(a, kKeyA);
    Register(b, kKeyB);
    Register(c, 0xC3);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 5, kKeyA, 0)));
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x04, 5, kKeyB, kKeyA))) << "the same type";
    EXPECT_TRUE(HasSense(Run(a, kPortA, kLun, Tur()), 6, 0x2A, 0x05)) << "the preempted holder";
    EXPECT_TRUE(IsGood(Run(c, kPortA, kLun, Tur()))) << "nothing changed for C";
    // The PREEMPT removed A's registration, so A needs a new one before it can preempt in turn.
    Register(a, kKeyA);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x04, 6, kKeyA, kKeyB))) << "another type";
    EXPECT_TRUE(HasSense(Run(b, kPortA, kLun, Tur()), 6, 0x2A, 0x05));
    EXPECT_TRUE(IsGood(Run(b, kPortA, kLun, Tur()))) << "one unit attention for the preempted";
    EXPECT_TRUE(HasSense(Run(c, kPortA, kLun, Tur()), 6, 0x2A, 0x04)) << "C's reservation was released";
    EXPECT_TRUE(IsGood(Run(a, kPortA, kLun, Tur()))) << "not the preempting nexus";
    // A registered again after C and is therefore listed behind it. B's registration went with the
    // PREEMPT.
    EXPECT_EQ(Keys(a), (std::vector<u64>{0xC3, kKeyA}));
}

// Out is true for commands that send a parameter list and false for those that return data, which
// decides how the loop issues them.
struct HeldCase {
    const char* Name;
    Cdb Command;
    bool Out;
};

TEST_F(SimReservationTest, WhileAReserveHoldsTheLunPersistentReservationsConflictForEveryNexus) {
    const HeldCase cases[] = {
        {"READ KEYS", PrIn(0x00), false},
        {"READ RESERVATION", PrIn(0x01), false},
        {"REPORT CAPABILITIES", PrIn(0x02), false},
        {"REGISTER", PrOut(0x00), true},
        {"REGISTER AND IGNORE EXISTING KEY", PrOut(0x06), true},
        {"RESERVE", PrOut(0x01, 1), true},
        {"CLEAR", PrOut(0x03), true},
    };
    ASSERT_TRUE(IsGood(Run(a, kPortA, kLun, Reserve6())));
    for (const HeldCase& c : cases) {
        for (u32 initiator : {a, b}) {
            SCOPED_TRACE(std::string(c.Name) + (initiator == a ? " from the holder" : " from another host"));
            // The list is one that a REGISTER would accept, so the conflict comes from the
            // reservation and not from the parameters.
            std::vector<u8> data = c.Out ? PrList(0, kKeyA) : std::vector<u8>(256);
            TorvTargetResult r = c.Out ? Out(initiator, kPortA, kLun, c.Command, data)
                                       : In(initiator, kPortA, kLun, c.Command, &data);
            EXPECT_TRUE(HasStatus(r, 0x18));
        }
    }
    ASSERT_TRUE(IsGood(Run(a, kPortA, kLun, Release6()))) << "the holder can still release";
    EXPECT_TRUE(Writes(b));
    // The same REGISTER that was refused above goes through once the LUN is released.
    Register(a, kKeyA);
}

TEST_F(SimReservationTest, ReportCapabilitiesSaysWhatTheTargetOffers) {
    // More room than the answer needs, so the 8 bytes transferred are the target's own length. In
    // the type mask 0xEA sets bits 1, 3, 5, 6 and 7 for those types, and the 0x01 after it stands
    // for type 8.
    std::vector<u8> data(16, 0xEE);
    TorvTargetResult r = In(a, kPortA, kLun, PrIn(0x02, 16), &data);
    ASSERT_TRUE(IsGood(r)) << Describe(r);
    ASSERT_EQ(r.BytesTransferred, 8u);
    // Length 8; compatible reservation handling and no SIP_C, ATP_C or PTPL_C; the type mask
    // valid with all six types.
    EXPECT_EQ(std::vector<u8>(data.begin(), data.begin() + 8),
              (std::vector<u8>{0x00, 0x08, 0x10, 0x80, 0xEA, 0x01, 0x00, 0x00}));
    // A short allocation cuts the answer off and is not an error.
    r = In(a, kPortA, kLun, PrIn(0x02, 4), &data);
    ASSERT_TRUE(IsGood(r));
    EXPECT_EQ(r.BytesTransferred, 4u);
}

TEST_F(SimReservationTest, ClearDropsEverythingAndTellsTheOthers) {
    Register(a, kKeyA);
    Register(b, kKeyB);
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x01, 3, kKeyB, 0)));
    u32 c = SimAddInitiator(net, "unregistered");
    DrainUnitAttentions(c, kPortA, kLun);
    EXPECT_TRUE(HasStatus(PrOutCmd(c, 0x03, 0, 0, 0), 0x18)) << "an unregistered nexus cannot clear";
    // A is registered but does not hold the reservation: any registrant's key is enough to clear
    // it.
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x03, 0, kKeyA, 0)));
    EXPECT_TRUE(Keys(a).empty());
    // B lost its registration and its reservation but gets one unit attention, after which it can
    // write again.
    EXPECT_TRUE(HasSense(Run(b, kPortA, kLun, Tur()), 6, 0x2A, 0x03));
    EXPECT_TRUE(Writes(b));
}

TEST_F(SimReservationTest, TheParameterListIsChecked) {
    Cdb shortList = PrOut(0x00);
    // Byte 8 is the low byte of the parameter list length. It says 16 although 24 bytes are sent,
    // and a list has to be 24.
    shortList[8] = 16;
    EXPECT_TRUE(HasSense(Out(a, kPortA, kLun, shortList, std::vector<u8>(24)), 5, 0x1A, 0));
    EXPECT_TRUE(HasSense(Run(a, kPortA, kLun, PrOut(0x00)), 5, 0x1A, 0)) << "no data";
    std::vector<u8> allPorts = PrList(0, kKeyA);
    // Bit 2 of byte 20 asks to register on all target ports, which the target does not offer.
    allPorts[20] = 0x04;
    EXPECT_TRUE(HasSense(Out(a, kPortA, kLun, PrOut(0x00), allPorts), 5, 0x26, 0));
    EXPECT_TRUE(Keys(a).empty());
}

TEST_F(SimReservationTest, RegistrationsSurviveAResetAndSpc2ReservationsDoNot) {
    Register(a, kKeyA);
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x01, 3, kKeyA, 0)));
    ASSERT_EQ(SimResetLun(net, kCorv, kLun), 0);
    // The reset raises unit attentions, which would otherwise hide whether the reservation still
    // refuses B.
    DrainUnitAttentions(a, kPortA, kLun);
    DrainUnitAttentions(b, kPortA, kLun);
    EXPECT_FALSE(Reads(b));
    // A's key still works, so the registration survived the reset. Clearing it is also needed for
    // the next step: RESERVE conflicts while any registration exists.
    ASSERT_TRUE(IsGood(PrOutCmd(a, 0x03, 0, kKeyA, 0)));

    ASSERT_TRUE(IsGood(Run(a, kPortA, kLun, Reserve6())));
    EXPECT_FALSE(Reads(b));
    ASSERT_EQ(SimResetLun(net, kCorv, kLun), 0);
    DrainUnitAttentions(b, kPortA, kLun);
    EXPECT_TRUE(Reads(b));
}

struct Spc2Form {
    const char* Name;
    Cdb Reserve, Release;
};

TEST_F(SimReservationTest, ReserveAndReleaseBetweenTwoInitiators) {
    const Spc2Form forms[] = {
        {"(6)", Reserve6(), Release6()},
        {"(10)", Cdb{0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Cdb{0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Every pass leaves the LUN released, so the second form starts as free as the first.
    for (const Spc2Form& f : forms) {
        SCOPED_TRACE(f.Name);
        ASSERT_TRUE(IsGood(Run(a, kPortA, kLun, f.Reserve)));
        EXPECT_TRUE(IsGood(Run(a, kPortA, kLun, f.Reserve))) << "the holder may reserve again";
        EXPECT_TRUE(Reads(a));
        EXPECT_TRUE(Writes(a));
        EXPECT_FALSE(Reads(b));
        EXPECT_FALSE(Writes(b));
        EXPECT_FALSE(Reads(a, kPortB)) << "the reservation belongs to one nexus";
        EXPECT_TRUE(HasStatus(Run(b, kPortA, kLun, f.Reserve), 0x18));
        // Even a command that moves no data is refused here, whereas a persistent reservation lets
        // TEST UNIT READY through. INQUIRY is still answered.
        EXPECT_TRUE(HasStatus(Run(b, kPortA, kLun, Tur()), 0x18));
        std::vector<u8> inquiry(255);
        EXPECT_TRUE(IsGood(In(b, kPortA, kLun, Inquiry(), &inquiry)));
        EXPECT_TRUE(IsGood(Run(b, kPortA, kLun, f.Release))) << "a non-holder's release succeeds";
        EXPECT_FALSE(Reads(b)) << "and changes nothing";
        ASSERT_TRUE(IsGood(Run(a, kPortA, kLun, f.Release)));
        EXPECT_TRUE(Writes(b));
        // The roles are swapped to show that the release left nothing of A's hold behind.
        ASSERT_TRUE(IsGood(Run(b, kPortA, kLun, f.Reserve)));
        EXPECT_FALSE(Reads(a));
        ASSERT_TRUE(IsGood(Run(b, kPortA, kLun, f.Release)));
    }
    // Bit 4 of byte 1 asks for a third-party reservation, which is refused as an invalid field in
    // the CDB.
    EXPECT_TRUE(HasSense(Run(a, kPortA, kLun, Cdb{0x16, 0x10, 0, 0, 0, 0}), 5, 0x24, 0)) << "third party";
}

TEST_F(SimReservationTest, Spc2CommandsConflictWhileRegistrationsExist) {
    Register(b, kKeyB);
    EXPECT_TRUE(HasStatus(Run(a, kPortA, kLun, Reserve6()), 0x18));
    // B is the registrant itself, and its RELEASE still conflicts: what counts is that a
    // registration exists, not whose it is.
    EXPECT_TRUE(HasStatus(Run(b, kPortA, kLun, Release6()), 0x18));
    ASSERT_TRUE(IsGood(PrOutCmd(b, 0x00, 0, kKeyB, 0)));
    EXPECT_TRUE(IsGood(Run(a, kPortA, kLun, Reserve6())));
    // A zero current key would be right for the now unregistered B, so only A's RESERVE can be the
    // reason for the conflict.
    EXPECT_TRUE(HasStatus(PrOutCmd(b, 0x00, 0, 0, kKeyB), 0x18)) << "the RESERVE holds the LUN against B";
}

}  // namespace
