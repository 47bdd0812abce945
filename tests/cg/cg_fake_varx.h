// A stand-in for Varx and the array behind it, for the consistency-group tests on a machine
// booted without the real Varx: an extension registered as "Varx" that claims nothing and answers
// the KTUL commands the client sends from a script (each array's replication state and the
// return codes of the next calls), applies the suspend actions to that state, and logs every
// call with its path, runs and action.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ulk_types.h"

struct FakeVarxCall {
    u32 Command;
    std::string Path;
    u32 StartEntry = 0;  // 109: the device number asked for
    std::vector<std::pair<u16, u16>> Runs;  // 236
    u32 Action = 0;                         // 236
};

// The answer of one system call: the result word and the array's return code.
struct FakeVarxAnswer {
    i32 Result;
    u8 Order17Rc;
};

// Byte 11 of a device state record.
enum : u8 {
    FAKE_VARX_LINKS_ACTIVE = 0x80,
    FAKE_VARX_SUSPENDED = 0x40,
};

struct FakeVarx {
    // Registers the record with the running base (each boot forgets it).
    static void Register();
    static FakeVarx& Get();
    void Reset();

    std::mutex Mutex;
    std::map<std::string, std::string> PathSerial;  // the paths it knows, with their array's serial
    std::map<std::string, u8> StateBits;            // serial -> byte 11 of its volumes' records
    std::deque<FakeVarxAnswer> Next109, Next236;    // answers of the next calls; then 0
    u32 OpenInquiryState = 1;                       // what an open leaves at offset 540
    std::function<void(const std::string& serial, u32 action)> OnAction;  // after an action is applied
    std::function<void(const std::string& serial)> OnQuery;              // after a state query answered
    std::vector<FakeVarxCall> Log;
    u32 OpenCount = 0;  // opens not yet closed
    // Each way a buffer differed from what the client must send ("" for none).
    std::vector<std::string> Misfilled;

    std::vector<FakeVarxCall> Calls(u32 command);
};
