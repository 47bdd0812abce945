// Opening and closing a device: the identity and capacity read at open, and the RAD buffer.
#include "tul_os.h"

namespace {

constexpr u8 kRadBit = 0x04;  // INQUIRY byte 105
constexpr i32 kRadBlockOffset = 3841;

// Relies on the inquiry data already stored in the device, so it runs after TUL_Inquiry has had
// its chance to fill it. The result is written only when the buffer allocation fails, and
// otherwise keeps what the caller put there.
void TulSetUpRad(TulDevice* device, const TulOpenOptions* options, int* result) {
    // The pointer test stands before the read of byte 105, since && stops at the first false term.
    bool rad = device->IsCorv && device->InquiryState == TUL_INQUIRY_VALID && device->Inquiry != nullptr &&
               (device->Inquiry[105] & kRadBit) != 0;
    if (!rad) {
        device->RadDevice = 0;
        return;
    }
    TUL_DEBUG("RAD Device Found!");
    device->RadDevice = 1;
    device->RadWord = 0x10000;
    device->RadMode = options != nullptr ? options->RadBufferMode : 2;
    device->RadSize = 0;
    if (options != nullptr && options->RadBufferMode == 1) {
        device->RadSize = options->RadBufferSize;
        if (device->RadSize != 0) {
            device->RadBuffer = static_cast<u8*>(TulOsMalloc(device->RadSize, 3, 0));
            if (device->RadBuffer == nullptr) {
                TUL_DEBUG("RAD buffer alloc failed");
                *result = TUL_ERR_RAD_BUFFER;
                return;
            }
        }
    }
    device->RadZero = 0;
    // Signed arithmetic: 10000 blocks give 6159, and a device of 3000 blocks gives -841 instead of
    // wrapping.
    device->RadBlocks = static_cast<i32>(device->Blocks) - kRadBlockOffset;
}

}  // namespace

// A failed inquiry or capacity read is only traced and the device stays open; after the first two
// checks, only the RAD buffer allocation can change the return value.
int TUL_open_device(TulDevice* device, const TulOpenOptions* options) {
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    if (!TulStarted())
        return TUL_ERR_NOT_STARTED;
    TUL_DEBUG("(TUL_open_device) Attempting to open device %.*s", static_cast<int>(sizeof device->Name), device->Name);
    device->IsOpen = 1;
    TUL_DEBUG("(TUL_open_device) open was successful");
    if ((options == nullptr || !options->SkipInquiry) && TUL_Inquiry(device, nullptr) != 0)
        TUL_DEBUG("Inq Failed");
    if ((options == nullptr || !options->SkipReadCapacity) && TUL_ReadCapacity(device) != 0)
        TUL_DEBUG("Read Cap Failed");
    int result = TUL_OK;
    TulSetUpRad(device, options, &result);
    return result;
}

int TUL_close_device(TulDevice* device, u64 /*unused*/) {
    if (device == nullptr)
        return TUL_ERR_NO_DEVICE;
    TUL_DEBUG("attempting to close device <%.*s>", static_cast<int>(sizeof device->Name), device->Name);
    if (device->IsOpen) {
        // Clearing the pointer and IsOpen makes a second close do nothing and still return TUL_OK,
        // so the buffer is freed once.
        if (device->RadDevice && device->RadBuffer != nullptr) {
            TulOsFree(device->RadBuffer);
            device->RadBuffer = nullptr;
        }
        device->IsOpen = 0;
    }
    return TUL_OK;
}
