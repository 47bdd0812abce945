// The hphsx module's reading of INQUIRY data: which vendor and product ids it claims, the
// controller and port of byte 145, the LUN path report, the merge of the vital product data and
// its refusals, and the descriptor's slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mpap_hphsx.h"

namespace {

using namespace mpap;

// Feeds hand-built INQUIRY data to the module's decoding functions, with no array or device behind
// them. A test starts from a minimal buffer holding a vendor and a product, sets the bytes it is
// about and checks what comes out: the claim, the model, the path report or the volume id. The
// merge tests add two vital product data pages and check that the merge either writes everything
// or changes nothing. The last test checks the table of operations through which the module is
// called.
struct Inquiry {
    u8 bytes[MPAP_INQUIRY_SIZE] = {};
    // Copies exactly 8 bytes of each text without a terminator, so both arguments must hold at
    // least 8 characters, padding included.
    Inquiry(const char* vendor, const char* product) {
        // The additional length counts the bytes after byte 4, so 250 announces 255 bytes in all.
        bytes[4] = 250;
        std::memcpy(bytes + 8, vendor, 8);
        std::memcpy(bytes + 16, product, 8);
    }
};

// The claim and the model are expected separately, because the model comes from the product alone:
// vendor HPX is not claimed but its HSV110 is still recognised.
struct ClaimCase {
    const char* vendor;
    const char* product;  // 8 bytes
    u8 byte0, byte1;
    int claimed;
    int model;
};

TEST(MpapHphsxInquiry, TheVendorsAndProductsItClaims) {
    // The vendor is compared with its padding: HP followed by spaces matches, HP followed by zero
    // bytes or by an X does not. Byte 0 holds the peripheral qualifier in its top three bits, so
    // 0x20 is qualifier 1; 0x80 in byte 1 is the removable-medium bit. Either one stops the claim
    // and leaves the model as it was.
    const ClaimCase cases[] = {
        {"DEC     ", "HSG80   ", 0, 0, 1, MPAP_MODEL_HSG80},
        {"COMPAQ  ", "HSG80   ", 0, 0, 1, MPAP_MODEL_HSG80},
        {"HP      ", "HSV110XY", 0, 0, 1, MPAP_MODEL_HSV110},  // six bytes compared
        {"HPQ     ", "HSV100  ", 0, 0, 1, MPAP_MODEL_HSV100},
        {"HP      ", "HSG80X  ", 0, 0, 0, MPAP_MODEL_OTHER},   // eight bytes compared
        {"HP      ", "HSV200  ", 0, 0, 0, MPAP_MODEL_OTHER},
        {"HPX     ", "HSV110  ", 0, 0, 0, MPAP_MODEL_HSV110},
        {"HP\0\0\0\0\0\0", "HSV110  ", 0, 0, 0, MPAP_MODEL_HSV110},
        {"DEC     ", "HSG80   ", 0x20, 0, 0, MPAP_MODEL_HSG80},  // not connected
        {"DEC     ", "HSG80   ", 0, 0x80, 0, MPAP_MODEL_HSG80},
    };
    for (const ClaimCase& c : cases) {
        Inquiry inq(c.vendor, c.product);
        inq.bytes[0] = c.byte0;
        inq.bytes[1] = c.byte1;
        // The explicit lengths keep the zero bytes of the zero-padded vendor in the trace text.
        SCOPED_TRACE(std::string(c.vendor, 8) + "/" + std::string(c.product, 8));
        EXPECT_EQ(MpapHphsxMatches(inq.bytes), c.claimed);
        // checkOnly claims without I/O: no device is needed.
        EXPECT_EQ(MpapHphsxClaim(nullptr, inq.bytes, 1), c.claimed);
        EXPECT_EQ(MpapHphsxModel(inq.bytes), c.model);
    }
}

// One controller and port code with its meaning, which depends on the product: code 1 is
// controller A, port 0 on an HSG80 but controller A, port 1 on an HSV110.
struct PortCase {
    const char* product;
    u8 code;
    u8 ctlr, port;
};

TEST(MpapHphsxInquiry, ControllerAndPortOfByte145) {
    // HSG80 codes count from 1: 3 less 1 is binary 10, controller B and port 0. Code 0 has no
    // port, and 255 is what 0 less 1 gives in a byte. HSV codes count from 0 with the controller
    // in bit 2: 5 is binary 101, controller B and port 1. Higher bits are ignored, so 0x0C reads
    // like 4 and 0x0D like 5.
    const PortCase cases[] = {
        {"HSG80   ", 1, MPAP_CTLR_A, 0}, {"HSG80   ", 2, MPAP_CTLR_A, 1}, {"HSG80   ", 3, MPAP_CTLR_B, 0},
        {"HSG80   ", 4, MPAP_CTLR_B, 1}, {"HSG80   ", 0, MPAP_CTLR_A, 255}, {"HSG80   ", 0x0C, MPAP_CTLR_B, 1},
        {"HSV110  ", 5, MPAP_CTLR_B, 1}, {"HSV100  ", 0, MPAP_CTLR_A, 0},   {"HSV110  ", 1, MPAP_CTLR_A, 1},
        {"HSV110  ", 8, MPAP_CTLR_A, 0}, {"HSV110  ", 0x0D, MPAP_CTLR_B, 1},
    };
    for (const PortCase& c : cases) {
        Inquiry inq("HP      ", c.product);
        inq.bytes[MPAP_INQ_CTLR_PORT] = c.code;
        MpLunPathReport report;
        ASSERT_EQ(MpapHphsxFill(inq.bytes, &report), 0);
        SCOPED_TRACE(std::string(c.product) + " " + std::to_string(c.code));
        EXPECT_EQ(report.ctlr, c.ctlr);
        EXPECT_EQ(report.port, c.port);
        // Started at 9, which no case expects, so an output left unwritten is noticed. The direct
        // decoder and the path report must agree on every code.
        u8 ctlr = 9, port = 9;
        MpapHphsxControllerPort(inq.bytes, &ctlr, &port);
        EXPECT_EQ(ctlr, c.ctlr);
        EXPECT_EQ(port, c.port);
    }
}

// Byte 0 carries the peripheral qualifier and the device type, byte 96 the ownership bits; the
// other three fields are what the report should make of them.
struct StateCase {
    u8 byte0, byte96;
    u8 lunState, defaultOwner, deviceType;
};

TEST(MpapHphsxInquiry, LunStateAndDefaultOwner) {
    // Bit 0 of byte 96 means the other controller owns the LUN, and bit 0x40 gives default_owner
    // 0. A non-zero qualifier overrides the ownership bit but not the default owner: 0x25 with
    // 0x40 is not presented, default owner 0, device type 5. 0x1F has qualifier 0, so the LUN
    // still counts as owned.
    const StateCase cases[] = {
        {0x00, 0x00, MPAP_LUN_OWNED_HERE, 1, 0},
        {0x00, 0x01, MPAP_LUN_OWNED_BY_OTHER, 1, 0},
        {0x00, 0x40, MPAP_LUN_OWNED_HERE, 0, 0},
        {0x00, 0x41, MPAP_LUN_OWNED_BY_OTHER, 0, 0},
        {0x20, 0x01, MPAP_LUN_NOT_PRESENTED, 1, 0},
        {0x25, 0x40, MPAP_LUN_NOT_PRESENTED, 0, 5},
        {0x1F, 0x00, MPAP_LUN_OWNED_HERE, 1, 0x1F},
    };
    for (const StateCase& c : cases) {
        Inquiry inq("DEC     ", "HSG80   ");
        inq.bytes[0] = c.byte0;
        inq.bytes[MPAP_INQ_OWNERSHIP] = c.byte96;
        MpLunPathReport report;
        MpapHphsxFill(inq.bytes, &report);
        SCOPED_TRACE(std::to_string(c.byte0) + "/" + std::to_string(c.byte96));
        EXPECT_EQ(report.lun_state, c.lunState);
        EXPECT_EQ(report.default_owner, c.defaultOwner);
        EXPECT_EQ(report.deviceType, c.deviceType);
    }
}

TEST(MpapHphsxInquiry, TheReportsIdentityFields) {
    Inquiry inq("HP      ", "HSV110  ");
    // Eight binary bytes, printed in the report as sixteen upper-case hexadecimal digits.
    const u8 serial[8] = {0x50, 0x00, 0xA1, 0xF2, 0xC3, 0xD4, 0x00, 0x2F};
    std::memcpy(inq.bytes + MPAP_INQ_ARRAY_SERIAL, serial, 8);
    std::memcpy(inq.bytes + MPAP_INQ_THIS_CTLR_ID, "P5849D1AAA", 10);
    std::memcpy(inq.bytes + MPAP_INQ_OTHER_CTLR_ID, "P5849D1BBB", 10);
    // The id of the answering controller goes to the slot of its own number. With code 4 that is
    // B, so the AAA id ends up in slot 1 and the BBB id in slot 0.
    inq.bytes[MPAP_INQ_CTLR_PORT] = 4;  // controller B, port 0
    // The LUN is stored high byte first: 0x01 and 0x02 make 0x0102.
    inq.bytes[MPAP_INQ_LUN] = 0x01;
    inq.bytes[MPAP_INQ_LUN + 1] = 0x02;
    for (u8 i = 0; i < 16; i++) inq.bytes[MPAP_INQ_VOLUME_ID + i] = (u8)(0xA0 + i);
    MpLunPathReport report;
    // Filled with a non-zero pattern, so that the zero fields checked below prove the function
    // wrote them.
    std::memset(&report, 0xEE, sizeof report);
    ASSERT_EQ(MpapHphsxFill(inq.bytes, &report), 0);
    EXPECT_EQ(report.lun, 0x0102u);
    EXPECT_STREQ(report.stsys_sn, "5000A1F2C3D4002F");
    // Compares nine bytes to show that the padding spaces are gone and that zeros, not the 0xEE
    // pattern, follow the name.
    EXPECT_EQ(std::memcmp(report.stsys_name, "HP\0\0\0\0\0\0\0", 9), 0);
    EXPECT_EQ(report.ctlr, MPAP_CTLR_B);
    EXPECT_STREQ(report.ctlr_name[1], "Controller B [ID P5849D1AAA]");
    EXPECT_STREQ(report.ctlr_name[0], "Controller A [ID P5849D1BBB]");
    EXPECT_STREQ(report.address, "0.0.0.0");
    EXPECT_EQ(report.notReady, 0);
    EXPECT_EQ(report.volId.kind, 9u);
    EXPECT_EQ(report.volId.id[0], 0xA0);
    EXPECT_EQ(report.volId.id[15], 0xAF);
    // The volume id takes up 16 bytes, and the byte after it must have been cleared.
    EXPECT_EQ(report.volId.id[16], 0);
}

// The id texts fill their 10 bytes with no terminator; what follows them must not leak into the
// names, and a name never runs past its 32 bytes.
TEST(MpapHphsxInquiry, ControllerNamesTakeTenCharactersOfUnterminatedIds) {
    Inquiry inq("DEC     ", "HSG80   ");
    // Fills everything from the first id to the end of the data with one letter, so a copy that
    // ran past ten characters would find more X and no zero byte to stop it.
    std::memset(inq.bytes + MPAP_INQ_THIS_CTLR_ID, 'X', MPAP_INQUIRY_SIZE - MPAP_INQ_THIS_CTLR_ID);
    inq.bytes[MPAP_INQ_CTLR_PORT] = 1;  // controller A
    MpLunPathReport report;
    MpapHphsxFill(inq.bytes, &report);
    // Seventeen characters of lead-in, ten of id and a bracket make 28, or 29 with the terminator,
    // which fits in the 32 bytes.
    EXPECT_STREQ(report.ctlr_name[0], "Controller A [ID XXXXXXXXXX]");
    EXPECT_STREQ(report.ctlr_name[1], "Controller B [ID XXXXXXXXXX]");
    EXPECT_STREQ(report.address, "0.0.0.0");
}

// The two vital product data pages as a working array would return them: page 0x80 with a
// ten-character serial from byte 4, and page 0x83 with one binary 16-byte identifier from byte 8.
// Tests spoil single bytes of these.
struct Pages {
    u8 unitSerial[255] = {};
    u8 identification[255] = {};
    Pages() {
        unitSerial[1] = 0x80;
        unitSerial[3] = 10;
        std::memcpy(unitSerial + 4, "D40010000A", 10);
        identification[1] = 0x83;
        // The page length covers a 4-byte descriptor header and the 16 id bytes, so 20 is the
        // smallest length that holds the whole id.
        identification[3] = 20;
        identification[4] = 1;
        identification[5] = 3;
        identification[7] = 16;
        for (u8 i = 0; i < 16; i++) identification[8 + i] = (u8)(0x60 + i);
    }
};

TEST(MpapHphsxInquiry, TheMergeWritesSerialLunAndVolumeId) {
    Inquiry inq("DEC     ", "HSG80   ");
    Pages pages;
    // The LUN is passed in by the caller, not read from the pages, and is stored high byte first
    // as 0x12 and 0x34.
    ASSERT_EQ(MpapHphsxMerge(inq.bytes, pages.unitSerial, pages.identification, 0x1234), 0);
    EXPECT_EQ(std::memcmp(inq.bytes + MPAP_INQ_UNIT_SERIAL, "D40010000A", 10), 0);
    EXPECT_EQ(inq.bytes[MPAP_INQ_LUN], 0x12);
    EXPECT_EQ(inq.bytes[MPAP_INQ_LUN + 1], 0x34);
    EXPECT_EQ(std::memcmp(inq.bytes + MPAP_INQ_VOLUME_ID, pages.identification + 8, 16), 0);
    MpLamVolId id;
    // Reads the id back out of the merged buffer, as the caller of a claim does, so writer and
    // reader must use the same offset.
    MpapGetVolIdFromInq(inq.bytes, &id);
    EXPECT_EQ(id.kind, 9u);
    EXPECT_EQ(id.zero, 0u);
    EXPECT_EQ(std::memcmp(id.id, pages.identification + 8, 16), 0);
    // The id field has 32 bytes and the page supplies 16; the rest must be zero, or two reads of
    // the same volume could compare as different.
    for (u32 i = 16; i < 32; i++) EXPECT_EQ(id.id[i], 0) << i;
}

// A page that would give every LUN the same id is refused and the data stay as they were.
TEST(MpapHphsxInquiry, AnIdentificationPageWithoutAUsableIdIsRefused) {
    // The spoilers are lambdas without captures, so they convert to a plain function pointer and
    // can change the page alone.
    struct Case {
        const char* name;
        void (*spoil)(u8* page);
    };
    // Length 19 is one byte short of the header and id together. The all-zero id has valid lengths
    // and is refused for its content, and the last case is a buffer the device never filled.
    const Case cases[] = {
        {"another page code", [](u8* page) { page[1] = 0x80; }},
        {"length 19", [](u8* page) { page[3] = 19; }},
        {"all-zero id", [](u8* page) { std::memset(page + 8, 0, 16); }},
        {"nothing returned", [](u8* page) { std::memset(page, 0, 255); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Inquiry inq("DEC     ", "HSG80   ");
        // Copied before the merge, so that the comparison covers the whole buffer: the valid
        // serial page must not be merged either when the identification page is refused.
        Inquiry before = inq;
        Pages pages;
        c.spoil(pages.identification);
        EXPECT_EQ(MpapHphsxMerge(inq.bytes, pages.unitSerial, pages.identification, 3), 1);
        EXPECT_EQ(std::memcmp(inq.bytes, before.bytes, sizeof inq.bytes), 0);
    }
    Inquiry inq("DEC     ", "HSG80   ");
    Pages pages;
    // The accepting side of the length limit: 19 is refused in the table above, 20 passes.
    pages.identification[3] = 20;
    pages.identification[2] = 0;
    EXPECT_EQ(MpapHphsxMerge(inq.bytes, pages.unitSerial, pages.identification, 3), 0) << "length 20 is enough";
}

TEST(MpapHphsxInquiry, TheDescriptorNamesTheModuleAndLeavesThreeSlotsEmpty) {
    MpLamDescriptor module;
    // The pattern makes the null checks below meaningful, since a slot the function skipped would
    // hold 0xAB bytes and not null.
    std::memset(&module, 0xAB, sizeof module);
    MpapHphsxFillDescriptor(&module);
    EXPECT_EQ(module.version, 1u);
    EXPECT_STREQ(module.name, "hphsx");
    EXPECT_EQ(module.ops.claim, &MpapHphsxClaim);
    EXPECT_EQ(module.ops.volId, &MpapGetVolIdFromInq);
    EXPECT_EQ(module.ops.controllerPort, &MpapHphsxControllerPort);
    EXPECT_EQ(module.ops.pathCost, nullptr);
    EXPECT_EQ(module.ops.further[0], nullptr);
    EXPECT_EQ(module.ops.further[1], nullptr);
    EXPECT_EQ(module.ops.test, &MpapZeroLengthWrite);
    EXPECT_EQ(module.ops.lunPathReport, &MpapHphsxLunPathReport);
    EXPECT_EQ(module.ops.fill, &MpapHphsxFill);
    EXPECT_EQ(module.ops.assign, &MpapHphsxAssign);
    EXPECT_EQ(module.ops.model, &MpapHphsxModel);
}

}  // namespace
