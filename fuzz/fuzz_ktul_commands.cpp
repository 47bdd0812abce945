// Varx's KTUL system-call commands as a kernel client sends them, on a device opened on one of
// the machine's high-end paths: the command, the buffer length and the request block, run block,
// table number and extended-buffer size from the input. The pointers are the client's own
// buffers, as a kernel client's would be; everything else is the input's. Each command must end
// with one of the command set's statuses and leave the volume free.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz_machine.h"
#include "torv_devices.h"
#include "torv_host.h"
#include "torv_iocmd.h"
#include "tulsysc.h"
#include "varx.h"
#include "varx_ktul.h"

namespace {

TulDevice gDevice;
std::vector<u8> gExtra(0x10000), gAux(0x10000), gRaw(0x100);

constexpr u32 kCommands[] = {KTUL_IOC_PSCSYSINFO, KTUL_IOC_PSCDVSCNFIG, KTUL_IOC_PSCDVSSTATE, KTUL_IOC_PSCRDXLNSTT,
                             KTUL_IOC_PSCDVHOCFIG, KTUL_IOC_PSCMMFQUERY, KTUL_IOC_PSCMETAINFO, KTUL_IOC_PSCSYSXLNTB,
                             KTUL_IOC_ASCRASUSRES, KTUL_IOC_INIT, KTUL_IOC_DEVLOCK, 263};

// Varx claims the devices the multipath driver exports for high-end volumes.
void Open() {
    std::vector<TorvDev*> all(TorvBaseListDevices(TORV_LIST_ALL, nullptr, 0));
    all.resize(TorvBaseListDevices(TORV_LIST_ALL, all.data(), static_cast<u32>(all.size())));
    for (TorvDev* native : all) {
        if (TorvBaseDeviceClaimer(native) != &VarxExtension) continue;
        const char* name = TorvDevToTorvUserDev(native)->Name;
        std::memset(&gDevice, 0, sizeof gDevice);
        std::memcpy(gDevice.Name, name, std::min(std::strlen(name), sizeof gDevice.Name - 1));
        KtulIocDevice open{&gDevice, nullptr, 0, 0};
        if (VyreIocmd(VARX_NAME, KTUL_IOC_OPEN_DEVICE, &open, sizeof open) == 0 && open.Result == 0) return;
    }
    std::fprintf(stderr, "no high-end path to open\n");
    std::abort();
}

// Takes `n` bytes of the input, zero-filled past its end.
void Take(const u8** at, const u8* end, void* out, size_t n) {
    size_t have = std::min<size_t>(n, static_cast<size_t>(end - *at));
    std::memset(out, 0, n);
    std::memcpy(out, *at, have);
    *at += have;
}

// The command runs on a thread of its own while the virtual clock moves on.
u32 Run(u32 command, void* buffer, u32 length) {
    std::atomic<bool> done{false};
    u32 status = 0;
    std::thread worker([&] {
        status = VyreIocmd(VARX_NAME, command, buffer, length);
        done = true;
    });
    while (!done) {
        TorvClockAdvance(100000000ull);
        std::this_thread::yield();
    }
    worker.join();
    return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzMachineBoot();
    Open();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    if (size < 3) return 0;
    const u8* at = input + 3;
    const u8* end = input + size;
    u32 command = kCommands[input[0] % (sizeof kCommands / sizeof kCommands[0])];
    u8 flags = input[2];
    sys_parms parms;
    Take(&at, end, &parms, sizeof parms);
    parms.extra_data = gExtra.data();
    parms.aux_parms = gAux.data();
    parms.raw_aux = gRaw.data();
    u16 table = 0, extLength = 0;
    Take(&at, end, &table, sizeof table);
    Take(&at, end, &extLength, sizeof extLength);
    std::vector<u8> block(TUL_RASUSRES_BLOCK);
    Take(&at, end, block.data(), block.size());
    std::vector<u8> ext(extLength);
    std::vector<sys_result> result(1);
    std::memset(result.data(), 0, sizeof(sys_result));
    result[0].ext_data_buffer = ext.empty() ? nullptr : ext.data();
    result[0].ext_data_length = extLength;
    void* device = flags & 1 ? nullptr : &gDevice;
    void* p = flags & 2 ? nullptr : &parms;
    void* r = flags & 4 ? nullptr : result.data();
    u32 debug = flags >> 7;
    std::vector<u8> buffer(64, 0);
    std::memcpy(buffer.data(), &device, 8);
    switch (command) {
    case KTUL_IOC_PSCMETAINFO:
        std::memcpy(buffer.data() + 8, &p, 8);
        std::memcpy(buffer.data() + 16, &r, 8);
        break;
    case KTUL_IOC_PSCSYSXLNTB: {
        u16* t = &table;
        std::memcpy(buffer.data() + 8, &p, 8);
        std::memcpy(buffer.data() + 16, &t, 8);
        std::memcpy(buffer.data() + 24, &r, 8);
        break;
    }
    case KTUL_IOC_ASCRASUSRES: {
        u8* b = block.data();
        std::memcpy(buffer.data() + 16, &p, 8);
        std::memcpy(buffer.data() + 24, &b, 8);
        std::memcpy(buffer.data() + 40, &r, 8);
        std::memcpy(buffer.data() + 48, &debug, 4);
        break;
    }
    case KTUL_IOC_INIT: Take(&at, end, buffer.data(), 56); break;
    default:
        std::memcpy(buffer.data() + 16, &p, 8);
        std::memcpy(buffer.data() + 24, &r, 8);
        std::memcpy(buffer.data() + 32, &debug, 4);
        break;
    }
    u32 size_ = KtulBufferSize(command);
    u32 length = input[1] < 0x80 || size_ == 0 ? std::max<u32>(size_, 8) : size_ - (input[1] & 0x7F) % (size_ + 1);
    buffer.resize(std::max<u32>(length, 8));
    u32 status = Run(command, buffer.data(), length);
    if (status != 0 && status != KTUL_STATUS_NO_BUFFER && status != KTUL_STATUS_UNSUPPORTED &&
        status != KTUL_STATUS_REMOVING) {
        std::fprintf(stderr, "command %u ended with status 0x%x\n", command, status);
        std::abort();
    }
    u64 holder = 0;
    auto* path = static_cast<DevState*>(gDevice.Path);
    if (VarxTestSema(path->Volume, &holder) != 1) {
        std::fprintf(stderr, "command %u left the volume held\n", command);
        std::abort();
    }
    TorvPutSema(&path->Volume->VolMutex);
    FuzzMachineSettle();
    return 0;
}
