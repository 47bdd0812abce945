// The test operating-system layer: memory from the C heap (class 3 cleared, the others filled
// with a pattern so that nothing relies on them being cleared), fixed time and thread id, and the
// one array of TulFake().
#include "tul_fake_os.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tul_os.h"

namespace {

// Tests edit this one array in place through TulFake(), so a change takes effect from the next
// command on, without a new Open.
TulFakeArray gArray;
std::vector<std::string> gOutput;
std::vector<std::vector<u8>> gCdbs;
std::mutex gMutex;
// TulFakeReset leaves this count as it is, which is why the fixture compares it with the count
// taken at its start and not with zero.
std::atomic<long> gBlocks{0};

// Null means "no table". For INQUIRY the caller turns that into a failed command; for another
// opcode the command succeeds without touching the buffer.
const std::vector<u8>* Source(const u8* cdb) {
    if (cdb[0] == 0x12) {
        if ((cdb[1] & 1) == 0)
            return &gArray.Standard;
        auto page = gArray.Pages.find(cdb[2]);
        return page != gArray.Pages.end() ? &page->second : nullptr;
    }
    auto answer = gArray.Answers.find(cdb[0]);
    return answer != gArray.Answers.end() ? &answer->second : nullptr;
}

// Each match uses up one failure, so this is called once per command. A FailCount of 1 fails the
// first try and lets a retry through.
bool Fails(u8 opcode) {
    if (gArray.FailCount == 0 || gArray.FailOpcode != opcode)
        return false;
    gArray.FailCount--;
    return true;
}

}  // namespace

void TulFakeReset() {
    std::lock_guard<std::mutex> hold(gMutex);
    // This also restores the default capacity: last block 0x0FFF, that is 4096 blocks, of 0x200 =
    // 512 bytes.
    gArray = TulFakeArray{};
    gOutput.clear();
    gCdbs.clear();
}

TulFakeArray& TulFake() { return gArray; }
const std::vector<std::string>& TulFakeOutput() { return gOutput; }
const std::vector<std::vector<u8>>& TulFakeCdbs() { return gCdbs; }
long TulFakeBlocksInUse() { return gBlocks.load(); }

void* TulOsMalloc(u64 size, u32 memClass, u32 /*tag*/) {
    if (size == gArray.FailAllocSize)
        return nullptr;
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr)
        return nullptr;
    std::memset(block, memClass == 3 ? 0 : 0xA5, size);
    gBlocks++;
    return block;
}

void TulOsFree(void* block) {
    if (block == nullptr)
        return;
    gBlocks--;
    std::free(block);
}

u64 TulOsTime(void) { return 1000; }
u64 TulOsThreadId(void) { return kTulFakeThread; }

int TulOsVprintf(const char* format, va_list args) {
    char text[512];
    // A write longer than 511 characters is recorded cut.
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard<std::mutex> hold(gMutex);
    gOutput.emplace_back(text);
    return 0;
}

int TulOsPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = TulOsVprintf(format, args);
    va_end(args);
    return result;
}

int TulOsHostName(char* buffer) {
    if (buffer == nullptr)
        return -1;
    std::strcpy(buffer, "fakehost");
    return 0;
}

int kernel_dispatch_io(TulDevice* /*device*/, TulCdbRequest* request, void* data, TulCdbError* error) {
    const u8* cdb = request->Cdb;
    // Recorded before the outcome is known, so failed commands are listed too.
    gCdbs.emplace_back(cdb, cdb + request->CdbLength);
    u32 moved = 0;
    const std::vector<u8>* source = request->Direction == 1 ? nullptr : Source(cdb);
    // Fails() stands first so that a planned failure is used up even when the page is missing.
    bool failed = Fails(cdb[0]) || (cdb[0] == 0x12 && source == nullptr);
    if (!failed && source != nullptr) {
        // The smaller size wins: 144 bytes of standard data asked for with a length of 36 move 36.
        moved = static_cast<u32>(source->size()) < request->DataLength ? static_cast<u32>(source->size())
                                                                        : request->DataLength;
        if (moved != 0)
            std::memcpy(data, source->data(), moved);
    } else if (!failed) {
        moved = request->DataLength;
    }
    request->BytesTransferred = error->BytesTransferred = moved;
    if (!failed)
        return 0;
    error->Status |= gArray.FailStatus;
    // Byte 13 is the last one read, hence 14; a shorter FailSense reports no sense data.
    if (gArray.FailSense.size() >= 14) {
        error->SenseAvailable = 1;
        error->SenseKey = gArray.FailSense[2];
        error->AdditionalSenseCode = gArray.FailSense[12];
        error->AdditionalSenseQualifier = gArray.FailSense[13];
    }
    return -5;
}

int TulOsReadCapacity(TulDevice* /*device*/, u8 data[8]) {
    static const u8 kOpcode[1] = {0x25};
    // Logged as a single byte, so a reader of the list must check the opcode before looking at
    // bytes 1 and 2.
    gCdbs.emplace_back(kOpcode, kOpcode + 1);
    if (Fails(0x25))
        return -1;
    std::memcpy(data, gArray.Capacity.data(), 8);
    return 0;
}

int corvAquireDeviceLockX(TulDevice* /*device*/, u32 /*flags*/) { return 0; }
int corvReleaseDeviceLock(TulDevice* /*device*/) { return 0; }

int corvGetChainCode(u16* out) {
    *out = 0x8001;
    return 0;
}

std::vector<u8> TulFakeInquiry(const char* vendor, const char* product, const char* revision) {
    std::vector<u8> data(144, 0);
    // The additional length counts the bytes after byte 4: 144 - 5 = 139.
    data[4] = 139;
    // The pointer stays on the terminator once reached, so the rest of the field becomes blanks; a
    // longer text is cut at the width.
    auto put = [&data](size_t at, const char* text, size_t width) {
        for (size_t i = 0; i < width; i++)
            data[at + i] = *text != 0 ? static_cast<u8>(*text++) : ' ';
    };
    put(8, vendor, 8);
    put(16, product, 16);
    put(32, revision, 4);
    return data;
}

void TulFakeDiscard(TulDevice* device) {
    TUL_close_device(device, 0);
    TulOsFree(device->Inquiry);
    TulOsFree(device->Meridane);
    TulOsFree(device->StorWrks);
    TulOsFree(device->Hds);
    TulOsFree(device->S80);
    // Clearing the pointers just freed lets the device be opened or discarded again. The name is
    // cleared as well.
    std::memset(device, 0, sizeof *device);
}
