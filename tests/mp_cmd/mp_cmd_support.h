// What the management-command tests of Mp share: the machine fixture, commands sent the way the
// base routes them (VyreIocmd on the name "Mp"), and the user device numbers of paths and of
// exported volume devices.
#pragma once

#include <cstring>
#include <initializer_list>
#include <memory>

#include "mp_e2e_support.h"
#include "torv_iocmd.h"

// A number no device of the default network carries.
inline constexpr u32 kMpCmdUnknownUserDev = 0x7FFFFFF0u;
// The block size of the default network's LUNs.
inline constexpr u32 kMpCmdBlock = 512;

struct MpCmdSize {
    u32 cmd;
    u32 size;
};

// Every command Mp answers, with the exact length it takes.
inline constexpr MpCmdSize kMpCmdSizes[] = {
    {MP_IOCMD_GET_VOL_INFO_FROM_VOL_INSTANCE, sizeof(MpVolInfoFromInstance)},
    {MP_IOCMD_GET_VOL_INFO_FROM_PATH, sizeof(MpVolInfoFromPath)},
    {MP_IOCMD_GET_VOL_INFO_FROM_VOL_ID, sizeof(MpGetVolInfo)},
    {MP_IOCMD_GET_PATH_INFO, sizeof(MpPathInfo)},
    {MP_IOCMD_SET_VOL_MODE, sizeof(MpSetVolMode)},
    {MP_IOCMD_SET_PATH_MODE, sizeof(MpPathMode)},
    {MP_IOCMD_GET_VOL_INFO, sizeof(MpVolInfo)},
    {MP_IOCMD_RESTORE_PATH, sizeof(MpRestorePath)},
    {MP_IOCMD_RESURRECT_VOL, sizeof(MpResurrectVol)},
    {MP_IOCMD_GET_EXT_MODE, sizeof(MpExtMode)},
    {MP_IOCMD_SET_EXT_MODE, sizeof(MpExtMode)},
    {MP_IOCMD_DIRECTED_IO, sizeof(MpDirectedIo)},
    {MP_IOCMD_ADD_PATH, sizeof(MpPathConfig)},
    {MP_IOCMD_REMOVE_PATH, sizeof(MpPathConfig)},
    {MP_IOCMD_FORWARD, sizeof(UlkDeviceId)},
    {MP_IOCMD_WAIT_CONFIG_CHANGE, 0},
    {MP_IOCMD_SIGNAL_CONFIG_CHANGE, 0},
    {MP_IOCMD_GET_PORT_LIMIT, sizeof(MpPortLimit)},
    {MP_IOCMD_SET_PORT_LIMIT, sizeof(MpPortLimit)},
    {MP_IOCMD_GET_LOG_MASK, sizeof(u32)},
    {MP_IOCMD_SET_LOG_MASK, sizeof(u32)},
};

inline u32 MpCmdSizeOf(u32 cmd) {
    for (const MpCmdSize& c : kMpCmdSizes) {
        if (c.cmd == cmd) {
            return c.size;
        }
    }
    ADD_FAILURE() << "no size for cmd " << cmd;
    return 0;
}

class MpCmdTest : public MpMachineTest {
protected:
    static u32 Mp(u32 cmd, void* data, u32 length) { return VyreIocmd("Mp", cmd, data, length); }
    template <typename T>
    static u32 Mp(u32 cmd, T* record) {
        return Mp(cmd, record, sizeof *record);
    }

    static u32 UserDevOf(TorvDev* device) { return TorvDevToTorvUserDev(device)->UserDev; }
    static u32 PathUserDev(size_t path) { return UserDevOf(Native(path)); }
    static u32 VolumeUserDev(mp::MpVol* vol) { return UserDevOf(vol->volumeDevice->pathDevice); }

    // A zero-filled record on the heap (the volume records are 58 KiB).
    template <typename T>
    static std::unique_ptr<T> Zeroed() {
        return std::make_unique<T>();
    }

    // A directed SCSI command (15) of that CDB down the path, without data.
    static std::unique_ptr<MpDirectedIo> DirectedCommand(size_t path, std::initializer_list<u8> cdb) {
        auto io = Zeroed<MpDirectedIo>();
        io->userDev = PathUserDev(path);
        io->cdbLength = static_cast<u32>(cdb.size());
        std::memcpy(io->cdb, cdb.begin(), cdb.size());
        return io;
    }

    // READ(10) or WRITE(10) of one 512-byte block down the path, its data at the caller's address.
    static std::unique_ptr<MpDirectedIo> OneBlockCommand(size_t path, bool write, u32 lba, u64 address) {
        auto io = DirectedCommand(path, {static_cast<u8>(write ? 0x2A : 0x28), 0, static_cast<u8>(lba >> 24),
                                         static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8), static_cast<u8>(lba),
                                         0, 0, 1, 0});
        io->dataLength = kMpCmdBlock;
        io->dataAddress = address;
        io->direction = write ? 0 : 1;
        return io;
    }

    void SetUp() override {
        MpMachineTest::SetUp();
        ASSERT_EQ(TorvUserDevToTorvDev(kMpCmdUnknownUserDev), 0u);
    }
};
