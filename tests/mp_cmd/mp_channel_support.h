// The fixture of Mp's commands sent as a user program sends them: the machine of the command
// tests with its control channel serving, and every command through the management library's
// core transport.
#pragma once

#include <cstring>

#include "mp_cmd_support.h"
#include "torv_channel.h"

class MpChannelCmdTest : public MpCmdTest {
protected:
    void SetUp() override {
        MpCmdTest::SetUp();
        if (!HasFatalFailure()) {
            ASSERT_EQ(Channel().Start(root_), "");
        }
    }
    void TearDown() override {
        Channel().Stop();
        MpCmdTest::TearDown();
    }
    static TorvChannel& Channel() {
        static TorvChannel channel;
        return channel;
    }
    // Every command of these tests goes over the channel.
    static u32 Mp(u32 cmd, void* data, u32 length) { return Channel().Iocmd("Mp", cmd, data, length); }
    template <typename T>
    static u32 Mp(u32 cmd, T* record) {
        return Mp(cmd, record, sizeof *record);
    }

    // The next TEST UNIT READY down the path gets the answer of that fault kind: the rule's id.
    static u64 FaultNextTestUnitReady(size_t path, u32 kind) {
        SimFaultRule rule;
        rule.Scope = PathScope(path);
        rule.Opcode = 0x00;
        rule.Kind = kind;
        rule.Count = 1;
        u64 id = SimAddFault(Net(), rule);
        EXPECT_NE(id, 0u);
        return id;
    }

    // The outcome of a one-block command: the driver's status, the validity mask and the data
    // address as the record came back.
    struct BlockIo {
        u32 status;
        u32 validMask;
        u64 address;
    };
    // READ(10) or WRITE(10) of one block in the 64-bit or the 32-bit form.
    static BlockIo SendOneBlock(size_t path, bool write, u32 lba, const u8* buffer, bool form32) {
        auto io = OneBlockCommand(path, write, lba, reinterpret_cast<uintptr_t>(buffer));
        if (!form32) {
            u32 status = Mp(MP_IOCMD_DIRECTED_IO, io.get());
            return {status, io->validMask, io->dataAddress};
        }
        MpDirectedIo32 io32{};
        std::memcpy(&io32, io.get(), offsetof(MpDirectedIo32, dataAddress));
        io32.dataAddress = static_cast<u32>(io->dataAddress);
        io32.direction = io->direction;
        u32 status = Mp(MP_IOCMD_DIRECTED_IO, &io32);
        return {status, io32.validMask, io32.dataAddress};
    }
};
