// Shared pieces of the simulated-network tests: a network as a fixture (the volume network
// unless a test names another), CDB builders and answer checks.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "torv_sim.h"

typedef std::vector<u8> Cdb;

// The volume network's elements.
constexpr u32 kBus0 = 0, kBus1 = 1;          // initiator indexes of host buses 0 and 1
constexpr u32 kCorv = 0;                      // array index
constexpr u32 kPortA = 0, kPortB = 1;         // "FA-7A", "FA-10B"
constexpr u32 kVolumes = 4;                   // LUN indexes 0-3 are volumes
constexpr u32 kVcmdb = 4, kForeign = 5;

// TEST UNIT READY is opcode 0x00, so six zero bytes are the whole CDB.
inline Cdb Tur() { return Cdb(6, 0); }
inline Cdb Inquiry(u32 allocation = 255, bool evpd = false, u8 page = 0) {
    return {0x12, (u8)(evpd ? 1 : 0), page, (u8)(allocation >> 8), (u8)allocation, 0};
}
inline Cdb RequestSense() { return {0x03, 0, 0, 0, 18, 0}; }
// SCSI fields are big-endian: LBA 0x01020304 goes out as 01 02 03 04 in bytes 2 to 5, and the
// block count fills bytes 7 and 8.
inline Cdb Rw10(bool write, u32 lba, u16 blocks) {
    return {(u8)(write ? 0x2A : 0x28), 0, (u8)(lba >> 24), (u8)(lba >> 16), (u8)(lba >> 8), (u8)lba,
            0, (u8)(blocks >> 8), (u8)blocks, 0};
}
inline Cdb ReadCapacity10() { return Cdb{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}; }
inline Cdb Reserve6() { return {0x16, 0, 0, 0, 0, 0}; }
inline Cdb Release6() { return {0x17, 0, 0, 0, 0, 0}; }
// PERSISTENT RESERVE OUT, standard form with its 24-byte list.
inline Cdb PrOut(u8 action, u8 type = 0) { return {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0}; }
// Both keys go in big-endian, the first in bytes 0 to 7 and the second in 8 to 15; the last eight
// bytes stay zero.
inline std::vector<u8> PrList(u64 key, u64 serviceActionKey) {
    std::vector<u8> list(24, 0);
    for (int i = 0; i < 8; i++) {
        list[i] = (u8)(key >> (56 - 8 * i));
        list[8 + i] = (u8)(serviceActionKey >> (56 - 8 * i));
    }
    return list;
}
inline Cdb PrIn(u8 action, u16 allocation = 256) {
    return {0x5E, action, 0, 0, 0, 0, 0, (u8)(allocation >> 8), (u8)allocation, 0};
}
// The high-end array's vendor form: action, 0x04, 32-bit key, no data.
inline Cdb VendorPrOut(u8 action, u32 key) {
    // Key 0x11223344 lands as 11 22 33 44 in bytes 3 to 6; the list length in bytes 7 and 8 stays
    // 0 because no data follows.
    return {0x5F, action, 0x04, (u8)(key >> 24), (u8)(key >> 16), (u8)(key >> 8), (u8)key, 0, 0, 0};
}

// The same seed gives the same bytes: seed 1 starts 132, 139, 146. The bytes repeat every 256, and
// so do the seeds, so seeds 1 and 257 give equal data.
inline std::vector<u8> Pattern(u32 seed, u32 bytes) {
    std::vector<u8> data(bytes);
    for (u32 i = 0; i < bytes; i++) data[i] = (u8)(seed * 131 + i * 7 + 1);
    return data;
}

inline std::string Describe(const TorvTargetResult& r) {
    char text[96];
    std::snprintf(text, sizeof text, "cmd %u scsi 0x%02x sense %x/%02x/%02x", r.CmdStatus, r.ScsiStatus,
                  r.SenseLength ? r.Sense[2] : 0, r.SenseLength ? r.Sense[12] : 0, r.SenseLength ? r.Sense[13] : 0);
    return text;
}

inline bool IsGood(const TorvTargetResult& r) { return r.CmdStatus == TORV_CMD_COMPLETED && r.ScsiStatus == 0; }

// Accepts only fixed-format current sense (0x70) of 18 bytes, whose byte 7 must be 10: the bytes
// that follow the first eight.
inline ::testing::AssertionResult HasSense(const TorvTargetResult& r, u8 key, u8 asc, u8 ascq) {
    if (r.CmdStatus == TORV_CMD_COMPLETED && r.ScsiStatus == 2 && r.SenseLength == 18 && r.Sense[0] == 0x70 &&
        r.Sense[7] == 10 && r.Sense[2] == key && r.Sense[12] == asc && r.Sense[13] == ascq)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Describe(r);
}

// Sense data must be absent, so a CHECK CONDITION that carries sense fails here even when status
// is 2.
inline ::testing::AssertionResult HasStatus(const TorvTargetResult& r, u32 status) {
    if (r.CmdStatus == TORV_CMD_COMPLETED && r.ScsiStatus == status && r.SenseLength == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Describe(r);
}

// Each test gets its own network, built in SetUp and destroyed in TearDown, so no pending
// attention or written block passes from one test to the next. A derived fixture overrides Network
// to run on another one.
class SimNetworkTest : public ::testing::Test {
protected:
    // The network the test runs on; array 0 is the one Run reaches.
    virtual void Network(SimNetworkDesc* desc) { SimCorvaniteVolumeNetwork(desc); }
    void SetUp() override {
        SimNetworkDesc desc;
        Network(&desc);
        std::string error;
        net = SimCreateNetwork(desc, &error);
        // A fatal failure here keeps the test body from running, so tests use net without checking
        // it.
        ASSERT_NE(net, nullptr) << error;
    }
    void TearDown() override { SimDestroyNetwork(net); }

    TorvTargetResult Run(u32 initiator, u32 port, u32 lun, const Cdb& cdb, void* data = nullptr, u32 length = 0,
                         u32 direction = TORV_TARGET_NO_DATA) {
        TorvTargetResult r;
        SimExecute(net, initiator, kCorv, port, lun, cdb.data(), (u32)cdb.size(), data, length, direction, &r);
        return r;
    }
    // The data is taken by value because Run wants a writable pointer; the caller's vector stays
    // untouched.
    TorvTargetResult Out(u32 initiator, u32 port, u32 lun, const Cdb& cdb, std::vector<u8> data) {
        return Run(initiator, port, lun, cdb, data.data(), (u32)data.size(), TORV_TARGET_DATA_OUT);
    }
    // The vector's size is the transfer length, so the caller must size it before the call.
    TorvTargetResult In(u32 initiator, u32 port, u32 lun, const Cdb& cdb, std::vector<u8>* data) {
        return Run(initiator, port, lun, cdb, data->data(), (u32)data->size(), TORV_TARGET_DATA_IN);
    }
    // Takes every pending unit attention of the nexus.
    void DrainUnitAttentions(u32 initiator, u32 port, u32 lun) {
        // REQUEST SENSE hands over one attention (key 6) per call, and another key means none is
        // left. That last look needs a call too, so 16 rounds clear at most 15.
        for (int i = 0; i < 16; i++) {
            std::vector<u8> sense(18);
            TorvTargetResult r = In(initiator, port, lun, RequestSense(), &sense);
            ASSERT_TRUE(IsGood(r)) << Describe(r);
            if (sense[2] != 6) return;
        }
        FAIL() << "unit attentions never ran out";
    }
    std::vector<u8> ReadBlock(u32 initiator, u32 port, u32 lun, u32 lba, TorvTargetResult* r = nullptr) {
        // The block starts as zeros, so a read that delivers nothing looks like a blank block;
        // pass r to tell them apart.
        std::vector<u8> data(512);
        TorvTargetResult result = In(initiator, port, lun, Rw10(false, lba, 1), &data);
        if (r) *r = result;
        return data;
    }
    TorvTargetResult WriteBlock(u32 initiator, u32 port, u32 lun, u32 lba, const std::vector<u8>& data) {
        // The block count comes from the size: 1024 bytes make 2 blocks. Pass whole multiples of
        // 512.
        return Out(initiator, port, lun, Rw10(true, lba, (u16)(data.size() / 512)), data);
    }

    SimNetwork* net = nullptr;
};
