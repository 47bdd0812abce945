// The client's channel to the base: the control device "\Device\Torvnet" is opened once, as a
// gate, before the first command, and stays open for the driver's life. Two first calls that
// arrive together open it once: the opening runs under a mutex and the flag is set only after
// both objects are kept.
#include <atomic>
#include <mutex>

#include "nt/nt_io.h"
#include "nt/nt_kernel.h"
#include "torv_iocmd.h"
#include "varxclnt.h"

namespace VarxClnt {

namespace {

#define VARXCLNT_CONTROL_ACCESS 0x1F01FFu

struct Channel {
    std::atomic<int> Opened{0};
    std::mutex Opening;
    DEVICE_OBJECT* Device = nullptr;
    FILE_OBJECT* File = nullptr;
};
Channel gChannel;

bool OpenChannel(void) {
    if (gChannel.Opened.load(std::memory_order_acquire) != 0)
        return true;
    std::lock_guard<std::mutex> guard(gChannel.Opening);
    if (gChannel.Opened.load(std::memory_order_relaxed) != 0)
        return true;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, TORV_CONTROL_DEVICE_NAME);
    FILE_OBJECT* file = nullptr;
    DEVICE_OBJECT* device = nullptr;
    if (!NT_SUCCESS(IoGetDeviceObjectPointer(&name, VARXCLNT_CONTROL_ACCESS, &file, &device)))
        return false;
    gChannel.File = file;
    gChannel.Device = device;
    gChannel.Opened.store(1, std::memory_order_release);
    return true;
}

}  // namespace

int lyrd_drv_ioc(KtulCall* call) {
    if (!OpenChannel())
        return 1;
    return VyreIocmd(call->Extension, call->Command, call->Buffer, call->Length) != 0 ? 1 : 0;
}

}  // namespace VarxClnt
