/*
 * Plays the array's side of the client's commands for the tests. FakeIocmd takes each command
 * under the script's mutex, hands opens, state queries and suspends to their own functions, and
 * calls the test's hook once the mutex is free. Those functions check the buffer against what the
 * client should send, noting a mismatch without refusing the call, and answer from the one shared
 * FakeVarx. A successful suspend changes the state bits that later queries report, so the two
 * commands meet in StateBits.
 */
#include "cg_fake_varx.h"

#include <cstring>

#include "torv.h"
#include "torv_event.h"
#include "varxclnt.h"

using namespace VarxClnt;

namespace {

#define FAKE_VARX_INQUIRY_COPY 216

TorvDev* FakeRecognize(TorvDev*) { return nullptr; }

// The scan stops at the field's length, so a name that fills the field without a NUL is not read
// past its end.
std::string NameOf(const KtulDeviceRecord* device) {
    return std::string(device->Name, strnlen(device->Name, VARXCLNT_DEVICE_NAME_LEN));
}

// Answers are used up front first, and an empty queue means success. With a single {-1, 0} queued,
// the first call fails and the second succeeds.
FakeVarxAnswer NextAnswer(std::deque<FakeVarxAnswer>* answers) {
    if (answers->empty())
        return {0, 0};
    FakeVarxAnswer answer = answers->front();
    answers->pop_front();
    return answer;
}

// The caller holds the mutex, since this appends to the shared list.
void Expect(FakeVarx& f, bool ok, const char* what) {
    if (!ok)
        f.Misfilled.push_back(what);
}

bool AllZero(const void* data, size_t n) {
    const auto* bytes = static_cast<const u8*>(data);
    for (size_t i = 0; i < n; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

void Open(FakeVarx& f, KtulDeviceBuffer* b) {
    auto* options = static_cast<const KtulOpenOptionsRecord*>(b->Options);
    Expect(f, options != nullptr && options->SkipReadCapacity == 1 && options->SkipInquiry == 0,
           "open options: byte 5 set, the rest zero");
    Expect(f, b->Device->FileId == 0 && b->Device->IsOpen == 0 && b->Device->Inquiry == nullptr,
           "open: a cleared device record");
    // Only paths listed in PathSerial open. A failed open leaves the device record and OpenCount
    // as they were.
    if (f.PathSerial.count(NameOf(b->Device)) == 0) {
        b->Result = -1;
        return;
    }
    b->Device->IsOpen = 1;
    b->Device->InquiryState = f.OpenInquiryState;
    b->Device->Inquiry = TorvPlatformMalloc(FAKE_VARX_INQUIRY_COPY, TORV_MEM_CLASS_ZERO, 0);
    f.OpenCount++;
    b->Result = 0;
}

// The hook and serial are copied out before the answer is chosen, so OnQuery also runs after a
// query that was scripted to fail.
void State(FakeVarx& f, KtulPscBuffer* b, std::function<void(const std::string&)>* hook, std::string* serial) {
    std::string path = NameOf(b->Device);
    *serial = f.PathSerial[path];
    *hook = f.OnQuery;
    f.Log.push_back({KTUL_IOC_PSCDVSSTATE, path, b->Parms->StartEntry, {}, 0});
    Expect(f, b->Name == b->Device->Name && b->DebugFlag == 0, "state: the name field and debug flag 0");
    Expect(f, b->Device->Word1008 == 0x100, "state: the word at 1008");
    Expect(f, b->Parms->EntryCount == 1 && b->Parms->UseExtData == 1 && b->Parms->Syscall == 0,
           "state: one entry into the caller's buffer");
    Expect(f, b->Result->ExtDataLength == 128 && b->Result->ExtDataBuffer != nullptr && b->Result->Order17Rc == 0,
           "state: the 128-byte state buffer and a cleared return code");
    // Only a nonzero Result stops the call here. An answer of {0, 5} stores return code 5 and
    // still fills the record, while {-1, 0} leaves the state buffer untouched.
    FakeVarxAnswer answer = NextAnswer(&f.Next109);
    b->Result->Order17Rc = answer.Order17Rc;
    b->ReturnCode = answer.Result;
    if (answer.Result != 0)
        return;
    auto* record = static_cast<u8*>(b->Result->ExtDataBuffer);
    std::memset(record, 0, 0x3C);
    // The bits are kept per serial, so two paths to the same array report the same state. A serial
    // with no entry reads as 0.
    record[11] = f.StateBits[f.PathSerial[path]];
    b->Result->ExtDataFilled = 0x3C;
}

void Suspend(FakeVarx& f, KtulAscRasUsResBuffer* b, std::function<void(const std::string&, u32)>* hook,
             std::string* serial) {
    std::string path = NameOf(b->Device);
    FakeVarxCall call{KTUL_IOC_ASCRASUSRES, path, 0, {}, b->Runs->Action};
    Expect(f, b->Name == b->Device->Name && b->Word == 0 && b->DebugFlag == 0, "suspend: name, word and flag");
    Expect(f, AllZero(b->Parms, sizeof *b->Parms), "suspend: a zeroed request block");
    Expect(f, b->Runs->Byte0 == 1 && b->Runs->Byte1 == 1 && b->Runs->Zero4 == 0 && b->Runs->RunCount >= 1 &&
                  b->Runs->RunCount <= 32,
           "suspend: the run block's head");
    for (u32 i = 0; i < b->Runs->RunCount; i++)
        call.Runs.emplace_back(b->Runs->Runs[i].First, b->Runs->Runs[i].Last);
    // Logged before the answer is taken, so calls that fail show up in the log too.
    f.Log.push_back(call);
    FakeVarxAnswer answer = NextAnswer(&f.Next236);
    b->Result->Order17Rc = answer.Order17Rc;
    b->ReturnCode = answer.Result;
    if (answer.Result != 0)
        return;
    *serial = f.PathSerial[path];
    // Other actions are logged and answered but leave the state alone. The change comes before the
    // hook runs, so a hook that queries the array already sees it suspended.
    if (b->Runs->Action == 3)
        f.StateBits[*serial] = FAKE_VARX_SUSPENDED;
    if (f.OnAction)
        *hook = f.OnAction;
}

// Returns 0 even when the scripted call fails, because that failure travels in the buffer's own
// result field. Only an unknown command gives a nonzero return. The mutex is not recursive, so a
// hook that called Calls or sent another command from inside the locked block would deadlock.
u32 FakeIocmd(u32 command, void* data, u32) {
    FakeVarx& f = FakeVarx::Get();
    std::function<void(const std::string&, u32)> hook;
    std::function<void(const std::string&)> queryHook;
    std::string serial;
    u32 action = 0;
    {
        std::lock_guard<std::mutex> guard(f.Mutex);
        switch (command) {
        case KTUL_IOC_INIT:
            Expect(f, static_cast<KtulInitBuffer*>(data)->Banners[0] != nullptr, "init: the banners");
            static_cast<KtulInitBuffer*>(data)->Result =
                static_cast<KtulInitBuffer*>(data)->ClientVersion == VARXCLNT_LIBRARY_VERSION ? 0 : -2;
            break;
        case KTUL_IOC_OPEN_DEVICE:
            Open(f, static_cast<KtulDeviceBuffer*>(data));
            break;
        case KTUL_IOC_CLOSE_DEVICE:
            static_cast<KtulDeviceBuffer*>(data)->Device->IsOpen = 0;
            static_cast<KtulDeviceBuffer*>(data)->Result = 0;
            f.OpenCount--;
            break;
        case KTUL_IOC_PSCDVSSTATE:
            State(f, static_cast<KtulPscBuffer*>(data), &queryHook, &serial);
            break;
        case KTUL_IOC_ASCRASUSRES:
            Suspend(f, static_cast<KtulAscRasUsResBuffer*>(data), &hook, &serial);
            action = static_cast<KtulAscRasUsResBuffer*>(data)->Runs->Action;
            break;
        default:
            return 0x1011;
        }
    }
    // Outside the script's lock: the hooks may reach the array.
    if (hook)
        hook(serial, action);
    if (queryHook)
        queryHook(serial);
    return 0;
}

TorvExtension gFakeVarx = {
    .Zero = 0,
    .Name = "Varx",
    .LowerName = "varx",
    .Kind = TORV_EXT_VARX,
    .Init = nullptr,
    .Recognize = FakeRecognize,
    .Unrecognize = nullptr,
    .ConfigDeviceId = nullptr,
    .UnconfigDeviceId = nullptr,
    .Iocmd = FakeIocmd,
    .Dispatch = nullptr,
    .Fini = nullptr,
    .TirpPrivateSize = 0,
    .Reserved = 0,
    .LogLevelLimit = 3,
    .LogEventMask = ~0ull,
};

}  // namespace

void FakeVarx::Register() { TorvRegisterExtension(&gFakeVarx); }

// One instance serves the whole process, so a script lasts from test to test until Reset.
FakeVarx& FakeVarx::Get() {
    static FakeVarx fake;
    return fake;
}

void FakeVarx::Reset() {
    std::lock_guard<std::mutex> guard(Mutex);
    PathSerial.clear();
    StateBits.clear();
    Next109.clear();
    Next236.clear();
    OpenInquiryState = 1;
    OnAction = nullptr;
    OnQuery = nullptr;
    Misfilled.clear();
    Log.clear();
    OpenCount = 0;
}

// Hands back copies in call order, which stay valid while other threads go on adding to the log.
std::vector<FakeVarxCall> FakeVarx::Calls(u32 command) {
    std::lock_guard<std::mutex> guard(Mutex);
    std::vector<FakeVarxCall> calls;
    for (const FakeVarxCall& call : Log)
        if (call.Command == command)
            calls.push_back(call);
    return calls;
}
