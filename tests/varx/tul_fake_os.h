// The library's operating-system layer for tests of the library alone: one array that answers
// INQUIRY and its VPD pages from byte tables, and the text the library writes, one entry per
// write.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tul.h"

struct TulFakeArray {
    std::vector<u8> Standard;                    // standard INQUIRY data
    std::map<u8, std::vector<u8>> Pages;         // VPD pages; asking for another fails
    std::map<u8, std::vector<u8>> Answers;       // what other data-in commands read, by opcode
    std::vector<u8> Capacity = {0, 0, 0x0F, 0xFF, 0, 0, 0x02, 0x00};
    // Commands of this opcode fail (FailCount times) with these status bits and sense data.
    u8 FailOpcode = 0;
    u32 FailCount = 0;
    u32 FailStatus = 0;
    std::vector<u8> FailSense;
    u64 FailAllocSize = 0;  // allocations of this size fail
};

constexpr u64 kTulFakeThread = 1234;

// A fresh array, no output and no commands yet.
void TulFakeReset();
TulFakeArray& TulFake();
const std::vector<std::string>& TulFakeOutput();
const std::vector<std::vector<u8>>& TulFakeCdbs();
// Standard INQUIRY data (144 bytes) with the texts blank-padded.
std::vector<u8> TulFakeInquiry(const char* vendor, const char* product, const char* revision = "0001");
// Closes the device and frees what the library left with it, as a client does.
void TulFakeDiscard(TulDevice* device);
// Blocks the library took and has not given back.
long TulFakeBlocksInUse();
