// The link-time wraps of the base's TorvExportDevice and UlkInquiry (by their mangled names).
#include "mp_e2e_wraps.h"

#include <cstring>

#include "torv.h"

// Each wrapper loads its switch on every call and forwards to the real function while it is zero.
std::atomic<u32> gMpE2eFailExportKind{0};
std::atomic<u32> gMpE2eShortInquiry{0};

// The linker resolves __real_ names to the base's own functions; the mangled names encode
// parameter types, so a changed signature needs new names here.
extern "C" TorvDev* __real__Z16TorvExportDeviceP7TorvDev(TorvDev* device);
extern "C" int __real__Z10UlkInquiryP7TorvDevPhP14TorvSCSIStatus(TorvDev* device, u8* data, TorvSCSIStatus* status);

extern "C" TorvDev* __wrap__Z16TorvExportDeviceP7TorvDev(TorvDev* device) {
    u32 kind = gMpE2eFailExportKind.load();
    // Exports of other kinds leave the switch set; the compare-exchange lets just one of several
    // racing matches fail.
    if (kind != 0 && device != nullptr && device->DeviceInfo->Id.Kind == kind &&
        gMpE2eFailExportKind.compare_exchange_strong(kind, 0)) {
        return nullptr;
    }
    return __real__Z16TorvExportDeviceP7TorvDev(device);
}

extern "C" int __wrap__Z10UlkInquiryP7TorvDevPhP14TorvSCSIStatus(TorvDev* device, u8* data, TorvSCSIStatus* status) {
    u32 bytes = gMpE2eShortInquiry.load();
    if (bytes == 0) {
        return __real__Z10UlkInquiryP7TorvDevPhP14TorvSCSIStatus(device, data, status);
    }
    u8 full[255];
    int answer = __real__Z10UlkInquiryP7TorvDevPhP14TorvSCSIStatus(device, full, status);
    // With 200, bytes 0 to 199 are copied and the caller's later bytes stay untouched; counts
    // above 255 are capped.
    std::memcpy(data, full, bytes < sizeof full ? bytes : sizeof full);
    return answer;
}
