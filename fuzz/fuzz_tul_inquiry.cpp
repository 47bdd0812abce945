// The library's INQUIRY decoders over any standard INQUIRY data and VPD pages an array may
// answer: nothing is read or written outside its buffer and record, the texts the records hold
// stay terminated, and everything the decoders take is given back with the device.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz_tul_inquiry.h"
#include "tul_fake_os.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "fuzz_tul_inquiry: %s\n", what);
    std::abort();
}

void LoadArray(const u8* input, size_t size) {
    TulFakeReset();
    size_t standard = size < kFuzzTulStandard ? size : kFuzzTulStandard;
    TulFake().Standard.assign(input, input + standard);
    for (size_t at = standard; at + 2 <= size;) {
        u8 page = input[at], length = input[at + 1];
        at += 2;
        size_t n = size - at < length ? size - at : length;
        TulFake().Pages[page].assign(input + at, input + at + n);
        at += n;
    }
}

void CheckRecords(const TulDevice* device) {
    if (const TulMeridaneInfo* m = device->Meridane)
        if (m->NameLength > TUL_MIDRANGE_NAME || std::strlen(m->Name) > m->NameLength)
            Fail("midrange name outside its field");
    if (const TulStorWrksInfo* s = device->StorWrks)
        if (std::strlen(s->Serial) > s->SerialLength)
            Fail("HSG80 serial longer than its length");
    if (const TulHdsInfo* h = device->Hds)
        if (h->Text[5] != 0 || h->TextLength > 5)
            Fail("OPEN LUN text not terminated");
    if (device->IsCorv && device->Serial[12] != 0)
        Fail("serial number not terminated");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    TUL_init(0, 0, TUL_VERSION, "fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    if (size < 1)
        return 0;
    u8 flags = input[0];
    LoadArray(input + 1, size - 1);
    TulFreeContext();
    TUL_init(0, 0, TUL_VERSION, "fuzz");
    if (flags & FUZZ_TUL_TRACE)
        TulReadDebugOptions("ALL:LW");
    long blocks = TulFakeBlocksInUse();
    TulDevice device;
    std::memset(&device, 0, sizeof device);
    std::strcpy(device.Name, "PhysicalDrive0");
    TUL_open_device(&device, nullptr);
    if (flags & FUZZ_TUL_FORCE) {
        TulInquiryOptions force{1, 1};
        TUL_Inquiry(&device, &force);
    }
    CheckRecords(&device);
    TulFakeDiscard(&device);
    if (TulFakeBlocksInUse() != blocks)
        Fail("memory not given back");
    return 0;
}
