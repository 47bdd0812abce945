// What the JW tests share: the base booted in-process on the virtual clock with JW as its only
// driver, over a simulated high-end array whose LUNs are NAS disks of each kind, ordinary volumes
// and a foreign disk (one host bus, one array port: one path per LUN); and builders of the
// requests a disk class driver sends.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "jw.h"
#include "jw_iocmd.h"
#include "nt/nt_ioctl.h"
#include "nt/nt_irp.h"
#include "nt/nt_scsi.h"
#include "registry/registry_store.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "torv_sim.h"
#include "vyre_jw.h"

#define JW_TEST_PARAMETERS_KEY "System\\CurrentControlSet\\Services\\VyreJW\\Parameters"

// LUN ids of the test array.
enum : u64 {
    kNasLun = 0,         // "brantor": the signature at capacity - 128
    kBadSignatureLun = 1,
    kUnreadableLun = 2,
    kVolumeLun = 3,      // an ordinary volume: its sector holds no signature
    kForeignLun = 4,     // another vendor's disk
    kTinyNasLun = 5,     // a NAS disk smaller than the distance to its sector
    kOddNasLun = 6,      // last LBA 0x1000: the sector is read at LBA 0xF81
};

inline const char* const kJwTestNetwork = R"({
  "hostBuses": [{"bus": 0, "name": "hba0", "sees": [{"array": "corv0", "port": "FA-7A"}]}],
  "arrays": [{
    "name": "corv0", "family": "corvanite", "serial": "000190300184", "revision": "5670",
    "arrayDigits": "4D", "model": 16,
    "ports": [{"name": "FA-7A", "targetId": "0x5000097300B40018", "director": 6, "port": 0}],
    "luns": [
      {"lun": 0, "kind": "brantor", "blocks": 65536, "devnum": "0x0200"},
      {"lun": 1, "kind": "brantor-badsig", "blocks": 65536, "devnum": "0x0201"},
      {"lun": 2, "kind": "brantor-unreadable", "blocks": 65536, "devnum": "0x0202"},
      {"lun": 3, "kind": "volume", "blocks": 65536, "devnum": "0x0120"},
      {"lun": 4, "kind": "disk", "blocks": 65536, "vendor": "OTHERCO", "product": "PLAIN DISK", "revision": "0100"},
      {"lun": 5, "kind": "brantor", "blocks": 100, "devnum": "0x0203"},
      {"lun": 6, "kind": "brantor", "blocks": 4097, "devnum": "0x0204"}
    ]
  }]
})";

constexpr u32 kJwBlock = 512;

// One IRP shaped as the disk class driver sends it, with the SRB its current location carries
// when it has one.
struct JwTestIrp {
    IRP* Irp = nullptr;
    SCSI_REQUEST_BLOCK Srb{};
    u8 Sense[32]{};
    std::vector<u8> Data;
    std::vector<u8> System;
    ~JwTestIrp() {
        if (Irp != nullptr)
            IoFreeIrp(Irp);
    }
};

inline IO_STACK_LOCATION* JwPushLocation(IRP* irp, UCHAR major, UCHAR minor = 0) {
    IO_STACK_LOCATION* location = IoGetNextIrpStackLocation(irp);
    std::memset(location, 0, sizeof *location);
    location->MajorFunction = major;
    location->MinorFunction = minor;
    IoSetNextIrpStackLocation(irp);
    return location;
}

inline void JwFillSrb(JwTestIrp* r, const u8* cdb, u32 cdbLength, void* data, u32 length, ULONG flags) {
    r->Srb.Length = sizeof r->Srb;
    r->Srb.Function = SRB_FUNCTION_EXECUTE_SCSI;
    r->Srb.CdbLength = static_cast<UCHAR>(cdbLength);
    std::memcpy(r->Srb.Cdb, cdb, cdbLength);
    r->Srb.SrbFlags = flags;
    r->Srb.DataTransferLength = length;
    r->Srb.DataBuffer = length > 0 ? data : nullptr;
    r->Srb.SenseInfoBuffer = r->Sense;
    r->Srb.SenseInfoBufferLength = sizeof r->Sense;
    r->Srb.TimeOutValue = 30;
    r->Srb.OriginalRequest = r->Irp;
}

// A read or write: the class driver's IRP_MJ_READ/WRITE on top, IRP_MJ_SCSI with READ(10) or
// WRITE(10) below. A master makes it one piece of a split transfer.
inline std::unique_ptr<JwTestIrp> JwReadWriteIrp(bool write, u64 lba, u32 blocks, IRP* master = nullptr,
                                                 UCHAR topMinor = 0, ULONG extraSrbFlags = 0) {
    auto r = std::make_unique<JwTestIrp>();
    r->Irp = IoAllocateIrp(2, 0);
    r->Data.assign(blocks * kJwBlock, write ? 0x5A : 0);
    r->Irp->UserBuffer = r->Data.data();
    if (master != nullptr) {
        r->Irp->Flags |= IRP_ASSOCIATED_IRP;
        r->Irp->AssociatedIrp.MasterIrp = master;
    }
    IO_STACK_LOCATION* top = JwPushLocation(r->Irp, write ? IRP_MJ_WRITE : IRP_MJ_READ, topMinor);
    top->Parameters.Read.Length = blocks * kJwBlock;
    top->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(lba * kJwBlock);
    IO_STACK_LOCATION* current = JwPushLocation(r->Irp, IRP_MJ_SCSI);
    current->Parameters.Scsi.Srb = &r->Srb;
    u8 cdb[10] = {static_cast<u8>(write ? 0x2A : 0x28), 0, static_cast<u8>(lba >> 24), static_cast<u8>(lba >> 16),
                  static_cast<u8>(lba >> 8), static_cast<u8>(lba), 0, static_cast<u8>(blocks >> 8),
                  static_cast<u8>(blocks), 0};
    JwFillSrb(r.get(), cdb, sizeof cdb, r->Data.data(), blocks * kJwBlock,
              (write ? SRB_FLAGS_DATA_OUT : SRB_FLAGS_DATA_IN) | extraSrbFlags);
    return r;
}

// The SRB of a command the class driver issues itself: IRP_MJ_SCSI is the only location.
inline std::unique_ptr<JwTestIrp> JwScsiIrp(const std::vector<u8>& cdb, u32 dataLength, bool dataIn) {
    auto r = std::make_unique<JwTestIrp>();
    r->Irp = IoAllocateIrp(1, 0);
    r->Data.assign(dataLength, 0);
    IO_STACK_LOCATION* current = JwPushLocation(r->Irp, IRP_MJ_SCSI);
    current->Parameters.Scsi.Srb = &r->Srb;
    JwFillSrb(r.get(), cdb.data(), static_cast<u32>(cdb.size()), r->Data.data(), dataLength,
              dataLength == 0 ? 0 : dataIn ? SRB_FLAGS_DATA_IN : SRB_FLAGS_DATA_OUT);
    return r;
}

inline std::unique_ptr<JwTestIrp> JwDeviceControlIrp(u32 code, u32 length = 64) {
    auto r = std::make_unique<JwTestIrp>();
    r->Irp = IoAllocateIrp(1, 0);
    r->System.assign(length, 0);
    r->Irp->Flags = IRP_BUFFERED_IO;
    r->Irp->AssociatedIrp.SystemBuffer = r->System.data();
    IO_STACK_LOCATION* current = JwPushLocation(r->Irp, IRP_MJ_DEVICE_CONTROL);
    current->Parameters.DeviceIoControl.IoControlCode = code;
    current->Parameters.DeviceIoControl.InputBufferLength = length;
    current->Parameters.DeviceIoControl.OutputBufferLength = length;
    return r;
}

inline std::unique_ptr<JwTestIrp> JwMajorIrp(UCHAR major) {
    auto r = std::make_unique<JwTestIrp>();
    r->Irp = IoAllocateIrp(1, 0);
    JwPushLocation(r->Irp, major);
    return r;
}

// The base with JW over the test array. A test may set registry values and fault rules in the
// hook before the disks arrive.
class JwHostTest : public ::testing::Test {
protected:
    void Boot(const std::function<void(SimNetwork*)>& beforeAttach = nullptr) {
        TorvHostOptions options{};
        options.VirtualClock = 1;
        ASSERT_EQ(TorvBaseStart(&options), 0);
        started_ = true;
        TorvLogClear();
        if (registry_)
            registry_();
        if (lower_.Entry != nullptr)
            TorvBaseLoadDrivers(&lower_, 1);
        static const TorvDriverImage kVyreJw = {"VyreJW", JwDriverEntry};
        TorvBaseLoadDrivers(&kVyreJw, 1);
        ASSERT_EQ(TorvBaseInitExtensions(), 0u);
        SimNetworkDesc desc;
        std::string error;
        ASSERT_EQ(SimParseNetwork(kJwTestNetwork, &desc, &error), 0) << error;
        ASSERT_EQ(SimCheckNetwork(desc, &error), 0) << error;
        net_ = SimCreateNetwork(desc, &error);
        ASSERT_NE(net_, nullptr) << error;
        if (beforeAttach)
            beforeAttach(net_);
        for (const SimPathInfo& path : SimListPaths(net_))
            natives_.push_back(TorvBaseAttachNative(path.Bus, path.TargetId, path.LunId, path.Ops, path.Context,
                                                    path.Name.c_str()));
        TorvBaseWaitIdle();
    }

    void TearDown() override {
        if (!started_)
            return;
        for (TorvDev* native : natives_)
            if (native != nullptr)
                TorvBaseRemoveNative(native);
        WaitNativesGone();
        TorvBaseFiniExtensions();
        if (net_ != nullptr)
            SimDestroyNetwork(net_);
        TorvBaseStop();
    }

    // Parameters values written before the driver's entry reads them.
    void SetParameter(const char* name, u32 value) {
        auto previous = registry_;
        registry_ = [previous, name, value] {
            if (previous)
                previous();
            ASSERT_EQ(TorvRegSetDword(JW_TEST_PARAMETERS_KEY, name, value), TORV_REG_OK);
        };
    }

    static void WaitNativesGone() {
        for (int attempt = 0; attempt < 100; ++attempt) {
            TorvBaseWaitIdle();
            TorvDev* devices[64];
            u32 n = TorvBaseListDevices(TORV_LIST_ALL, devices, 64);
            bool left = false;
            for (u32 i = 0; i < n && i < 64; ++i)
                left |= TorvBaseDeviceIsNative(devices[i]) != 0;
            if (!left)
                return;
            TorvClockAdvance(TORV_REMOVE_RETRY_SECONDS * 1000000000ull);
        }
    }

    TorvDev* Native(u64 lun) { return natives_.at(lun); }
    // What JW made of the LUN's disk: its device object, NULL when JW did not claim it.
    JwDevice* Claimed(u64 lun) {
        return TorvBaseDeviceClaimer(Native(lun)) == &JwExtension ? static_cast<JwDevice*>(Native(lun)->ClaimerObject)
                                                                  : nullptr;
    }
    TorvDev* Exported(u64 lun) { return TorvBaseDeviceUpper(Native(lun)); }

    static NTSTATUS Send(TorvDev* device, JwTestIrp* r) {
        return TorvHostSubmit(device, r->Irp, TIRP_KIND_HOST, nullptr, nullptr);
    }
    static u32 Jw(u32 command) { return VyreIocmd(JW_NAME, command, nullptr, 0); }

    TorvDriverImage lower_{};  // a driver loaded before JW, so that JW layers over its devices
    SimNetwork* net_ = nullptr;
    std::vector<TorvDev*> natives_;
    std::function<void()> registry_;
    bool started_ = false;
};
