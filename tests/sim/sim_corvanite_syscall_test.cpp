// The high-end array's identity by microcode level (where the device number sits, the system
// model, the microcode date, the RAD and model bits) and its count of array system-call pairs
// that interleave on a volume.
#include "sim_test_support.h"

namespace {

// Two arrays: an older microcode level (the narrow device number) and a later one.
const char* const kTwoLevels = R"({
  "hostBuses": [
    {"bus": 0, "sees": [{"array": "old", "port": "FA-1A"}, {"array": "new", "port": "FA-2A"}, {"array": "new", "port": "FA-2B"}]},
    {"bus": 1, "sees": [{"array": "new", "port": "FA-2A"}]}
  ],
  "arrays": [
    {"name": "old", "family": "corvanite", "serial": "000187400321", "revision": "5266", "arrayDigits": "21",
     "model": 9, "systemModel": 128, "microcodeDate": "040199",
     "ports": [{"name": "FA-1A", "targetId": "0x5000097300A00001", "director": 1, "port": 0}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 4096, "devnum": "0x1AB", "rad": true}]},
    {"name": "new", "family": "corvanite", "serial": "000190300184", "revision": "5669", "arrayDigits": "4D",
     "model": 16,
     "ports": [{"name": "FA-2A", "targetId": "0x5000097300B00002", "director": 2, "port": 0},
               {"name": "FA-2B", "targetId": "0x5000097300B00003", "director": 2, "port": 1}],
     "luns": [{"lun": 0, "kind": "volume", "blocks": 4096, "devnum": "0x2123"},
              {"lun": 1, "kind": "volume", "blocks": 4096, "devnum": "0x0124"}]}
  ]
})";

// Positions of the two arrays in the description's list, so they must follow its order.
constexpr u32 kOld = 0, kNew = 1;

// A system-call command: WRITE BUFFER or READ BUFFER in vendor mode 1, byte 2 with bit 0x04,
// byte 3 the given value (4 for a system call), no chain tag, 512 bytes.
Cdb Buffer(bool write, u8 byte3 = 0x04) { return {(u8)(write ? 0x3B : 0x3C), 0x01, 0x04, byte3, 0, 0, 0, 2, 0, 0}; }

// Works on two arrays at once, so the helpers call SimExecute with an array index. Send and Counts
// are tied to the newer array, whose volumes can be reached through two ports and from two buses.
class SimCorvSyscallTest : public SimNetworkTest {
protected:
    // Replaces the default network. Parsing and checking are separate steps, and both must return
    // 0 before the description is used.
    void Network(SimNetworkDesc* desc) override {
        std::string error;
        ASSERT_EQ(SimParseNetwork(kTwoLevels, desc, &error), 0) << error;
        ASSERT_EQ(SimCheckNetwork(*desc, &error), 0) << error;
    }
    // No unit attention is drained first, because INQUIRY is answered even while one is pending.
    // All 255 bytes are returned, whatever the transfer count says.
    std::vector<u8> InquiryOn(u32 initiator, u32 array, u32 port, u32 lun) {
        std::vector<u8> data(255);
        TorvTargetResult r;
        Cdb cdb = Inquiry();
        SimExecute(net, initiator, array, port, lun, cdb.data(), (u32)cdb.size(), data.data(), (u32)data.size(),
                   TORV_TARGET_DATA_IN, &r);
        EXPECT_TRUE(IsGood(r)) << Describe(r);
        return data;
    }
    // The direction follows from the opcode: 0x3B sends data and anything else receives. Two
    // attempts are enough, since the power-on attention is reported once per nexus; any other
    // failure ends the loop and fails the check.
    TorvTargetResult Send(u32 initiator, u32 port, u32 lun, const Cdb& cdb) {
        std::vector<u8> data(512);
        TorvTargetResult r;
        bool write = cdb[0] == 0x3B;
        // A nexus's first command takes its power-on unit attention; the command is sent again.
        for (int attempt = 0; attempt < 2; attempt++) {
            SimExecute(net, initiator, kNew, port, lun, cdb.data(), (u32)cdb.size(), data.data(), (u32)data.size(),
                       write ? TORV_TARGET_DATA_OUT : TORV_TARGET_DATA_IN, &r);
            if (!HasSense(r, 6, 0x29, 0)) break;
        }
        EXPECT_TRUE(IsGood(r)) << Describe(r);
        return r;
    }
    // With SIM_NONE the counts cover the whole volume, otherwise just the given port.
    SimSyscallCounts Counts(u32 lun, u32 port = SIM_NONE) {
        SimSyscallCounts counts;
        EXPECT_EQ(SimCorvSyscallCounts(net, kNew, lun, port, &counts), 0);
        return counts;
    }
};

// Keeps zero bytes, so a field of NULs can be compared at its full length. The caller must keep at
// + length within the data.
std::string Text(const std::vector<u8>& data, size_t at, size_t length) {
    return std::string(data.begin() + (long)at, data.begin() + (long)(at + length));
}

TEST_F(SimCorvSyscallTest, OlderMicrocodeGivesThreeDigitsAtByte38) {
    std::vector<u8> inq = InquiryOn(kBus0, kOld, 0, 0);
    EXPECT_EQ(Text(inq, 32, 4), "5266");
    EXPECT_EQ(Text(inq, 38, 3), "1AB");
    // The four-digit field stays empty at this level. The expected value is built by count,
    // because a literal of NULs would end at the first one.
    EXPECT_EQ(Text(inq, 132, 4), std::string(4, '\0'));
    // The following bytes come straight from the description: systemModel 128 is 0x80, the date
    // "040199" is packed two digits to a byte as 04 01 99, "rad" sets bit 0x04 of byte 105, and
    // byte 108 is the model.
    EXPECT_EQ(inq[48], 0x80);
    EXPECT_EQ(inq[65], 0x04);
    EXPECT_EQ(inq[66], 0x01);
    EXPECT_EQ(inq[67], 0x99);
    EXPECT_EQ(inq[105], 0x04);
    EXPECT_EQ(inq[108], 9);
}

TEST_F(SimCorvSyscallTest, LaterMicrocodeGivesFourDigitsAtByte132) {
    std::vector<u8> inq = InquiryOn(kBus0, kNew, 0, 0);
    EXPECT_EQ(Text(inq, 32, 4), "5669");
    EXPECT_EQ(Text(inq, 132, 4), "2123");
    // Five bytes from 36: the two array digits, then zeros in bytes 38-40, where the older level
    // puts its three-digit device number.
    EXPECT_EQ(Text(inq, 36, 5), std::string("4D") + std::string(3, '\0'));
    EXPECT_EQ(inq[48], 0);
    // The OR is zero only if all three date bytes are zero; this array's description gives no
    // date.
    EXPECT_EQ(inq[65] | inq[66] | inq[67], 0);
    EXPECT_EQ(inq[105], 0);
    EXPECT_EQ(inq[108], 16);
}

// Each case spoils one value of a valid description. 0x1000 is the first device number that needs
// a fourth digit, which the older level has no room for.
TEST_F(SimCorvSyscallTest, TheDescriptionRefusesWhatTheLevelCannotCarry) {
    struct Case {
        const char* from;
        const char* to;
        const char* error;
    } cases[] = {
        {"\"0x1AB\"", "\"0x1000\"", "arrays[0].luns[0].devnum: expected a device number 0 to 0xFFF at this revision"},
        {"\"040199\"", "\"0401\"", "arrays[0].microcodeDate: expected 6 hexadecimal digits"},
        {"\"rad\": true", "\"rad\": 1", "arrays[0].luns[0].rad: expected true or false"},
    };
    for (const Case& c : cases) {
        std::string text = kTwoLevels;
        text.replace(text.find(c.from), std::string(c.from).size(), c.to);
        SimNetworkDesc desc;
        std::string error;
        int result = SimParseNetwork(text, &desc, &error);
        // A bad value may be caught by the parser or by the later check. The check runs only on a
        // description that parsed, so the error text always comes from the step that refused it.
        if (result == 0) result = SimCheckNetwork(desc, &error);
        EXPECT_EQ(result, -1) << c.to;
        EXPECT_EQ(error, c.error);
    }
}

TEST_F(SimCorvSyscallTest, APairOfOneNexusCountsAsAPairOnItsPort) {
    Send(kBus0, 1, 0, Buffer(true));
    Send(kBus0, 1, 0, Buffer(false));
    EXPECT_EQ(Counts(0).Pairs, 1u);
    EXPECT_EQ(Counts(0).Interleaved, 0u);
    // The pair is charged to port 1, which carried it, and port 0 stays at zero.
    EXPECT_EQ(Counts(0, 1).Pairs, 1u);
    EXPECT_EQ(Counts(0, 0).Pairs, 0u);
    EXPECT_EQ(Counts(1).Pairs, 0u);  // another volume
}

// Bus 1's write and read are adjacent and make the one complete pair. Bus 0's read arrives after
// another nexus has come in between, so its pair counts as interleaved instead.
TEST_F(SimCorvSyscallTest, ACommandOfAnotherNexusInsideAPairInterleaves) {
    Send(kBus0, 0, 0, Buffer(true));
    Send(kBus1, 0, 0, Buffer(true));   // a second pair opens over the first
    Send(kBus1, 0, 0, Buffer(false));
    Send(kBus0, 0, 0, Buffer(false));  // its answer came after the other pair's
    EXPECT_EQ(Counts(0).Interleaved, 1u);
    EXPECT_EQ(Counts(0).Pairs, 1u);
    Send(kBus0, 1, 0, Buffer(true));
    Send(kBus0, 0, 0, Buffer(false));  // the same host bus, another port: another nexus
    EXPECT_EQ(Counts(0).Interleaved, 2u);
    // Both interleavings are found under port 0, although the second pair was opened on port 1.
    EXPECT_EQ(Counts(0, 0).Interleaved, 2u);
}

// The last three commands repeat the overlapping order that would count as interleaved with byte 3
// equal to 4; with 5 they must leave both counts at zero.
TEST_F(SimCorvSyscallTest, OnlySystemCallFormsCount) {
    Send(kBus0, 0, 0, Buffer(false));  // a lone READ BUFFER ends nothing
    Send(kBus0, 0, 0, Buffer(true, 0x05));
    Send(kBus1, 0, 0, Buffer(true, 0x05));
    Send(kBus1, 0, 0, Buffer(false, 0x05));
    EXPECT_EQ(Counts(0).Pairs, 0u);
    EXPECT_EQ(Counts(0).Interleaved, 0u);
}

TEST_F(SimCorvSyscallTest, ALunResetKeepsTheCounts) {
    Send(kBus0, 0, 0, Buffer(true));
    Send(kBus0, 0, 0, Buffer(false));
    ASSERT_EQ(SimResetLun(net, kNew, 0), 0);
    EXPECT_EQ(Counts(0).Pairs, 1u);
    SimSyscallCounts ignored;
    // The array has ports 0 and 1 and LUNs 0 and 1, so port 2 and LUN 7 are refused with -1, not
    // answered with zero counts.
    EXPECT_EQ(SimCorvSyscallCounts(net, kNew, 0, 2, &ignored), -1);
    EXPECT_EQ(SimCorvSyscallCounts(net, kNew, 7, SIM_NONE, &ignored), -1);
}

}  // namespace
