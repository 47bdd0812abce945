// The stubs of the KTUL commands: each fills its buffer on the caller's stack, sends it and reads
// back the result word the handler wrote.
#include "varxclnt.h"

#include <cstring>

namespace VarxClnt {

namespace {

const char kBanner0[] = "Torvane consistency-group client of Varx";
const char kBanner1[] = "VyreCG";
const char kBanner2[] = "KTUL client 4.1.20";

// The call record of one command; false when the command could not be carried.
bool Send(u32 command, void* buffer, u32 length) {
    KtulCall call;
    std::memset(&call, 0, sizeof call);
    std::memcpy(call.Extension, VARXCLNT_EXTENSION, sizeof(VARXCLNT_EXTENSION));
    call.Command = command;
    call.Buffer = buffer;
    call.Length = length;
    return lyrd_drv_ioc(&call) == 0;
}

}  // namespace

int KtulInit(void) {
    KtulInitBuffer b;
    std::memset(&b, 0, sizeof b);
    b.ClientVersion = VARXCLNT_LIBRARY_VERSION;
    b.Banners[0] = kBanner0;
    b.Banners[1] = kBanner1;
    b.Banners[2] = kBanner2;
    return Send(KTUL_IOC_INIT, &b, sizeof b) ? b.Result : -1;
}

int KtulOpenDevice(KtulDeviceRecord* device, KtulOpenOptionsRecord* options) {
    KtulDeviceBuffer b;
    std::memset(&b, 0, sizeof b);
    b.Device = device;
    b.Options = options;
    return Send(KTUL_IOC_OPEN_DEVICE, &b, sizeof b) ? b.Result : -1;
}

int KtulCloseDevice(KtulDeviceRecord* device) {
    KtulDeviceBuffer b;
    std::memset(&b, 0, sizeof b);
    b.Device = device;
    return Send(KTUL_IOC_CLOSE_DEVICE, &b, sizeof b) ? b.Result : -1;
}

int KtulPscDvsState(KtulDeviceRecord* device, const char* name, KtulSysParms* parms, KtulSysResult* result, u32 flag) {
    KtulPscBuffer b;
    std::memset(&b, 0, sizeof b);
    b.Device = device;
    b.Name = name;
    b.Parms = parms;
    b.Result = result;
    b.DebugFlag = flag;
    return Send(KTUL_IOC_PSCDVSSTATE, &b, sizeof b) ? b.ReturnCode : -1;
}

int KtulAscRasUsRes(KtulDeviceRecord* device, const char* name, KtulSysParms* parms, KtulRunBlock* runs, u32 word,
                    KtulSysResult* result, u32 flag) {
    KtulAscRasUsResBuffer b;
    std::memset(&b, 0, sizeof b);
    b.Device = device;
    b.Name = name;
    b.Parms = parms;
    b.Runs = runs;
    b.Word = word;
    b.Result = result;
    b.DebugFlag = flag;
    return Send(KTUL_IOC_ASCRASUSRES, &b, sizeof b) ? b.ReturnCode : -1;
}

}  // namespace VarxClnt
