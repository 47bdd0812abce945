// The Mpap machine with its control channel: every command goes through the management library's
// core transport as a user program's does. A test boots the machine first, then starts the
// channel.
#pragma once

#include <cstring>

#include "mpap_iocmd.h"
#include "mpap_machine.h"
#include "torv_channel.h"

class MpapChannelTest : public MpapMachineTest {
protected:
    void StartChannel() { ASSERT_EQ(Channel().Start(root_), ""); }
    void TearDown() override {
        Channel().Stop();
        MpapMachineTest::TearDown();
    }
    static TorvChannel& Channel() {
        static TorvChannel channel;
        return channel;
    }
    static u32 Mpap(u32 cmd, void* data, u32 length) { return Channel().Iocmd("Mpap", cmd, data, length); }
    template <typename T>
    static u32 Mpap(u32 cmd, T* record) {
        return Mpap(cmd, record, sizeof *record);
    }
    // A device id that names the volume as Mpap's commands read it: the module id from +24.
    static UlkDeviceId VolumeId(const mpap::MpVol* vol) {
        UlkDeviceId id{};
        std::memcpy(&id.Kind, vol->volId, MP_VOL_ID_SIZE);
        return id;
    }
};
