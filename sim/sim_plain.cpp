// A plain disk of any vendor: the 36-byte standard INQUIRY with the identity its description
// gives, a caching page, and nothing of its own beyond the core.
#include <cstring>

#include "sim_internal.h"

namespace {

void PutPadded(u8* out, const std::string& text, size_t width) {
    std::memset(out, ' ', width);
    std::memcpy(out, text.data(), text.size() < width ? text.size() : width);
}

u32 PlainStandardInquiry(const SimCmd* cmd, u8* out) {
    const SimLun* lun = cmd->Lun;
    out[0] = 0x00;  // a direct-access device, connected
    out[2] = 0x05;  // SPC-3
    out[3] = 0x02;  // response data format
    out[4] = 36 - 5;
    out[7] = 0x02;  // command queuing
    PutPadded(out + 8, lun->Vendor, 8);
    PutPadded(out + 16, lun->Product, 16);
    PutPadded(out + 32, lun->Revision, 4);
    return 36;
}

const char* const kPlainKinds[] = {"disk", nullptr};
const SimModePage* const kPlainModePages[] = {&SimCachingPage};

}  // namespace

const SimPersonality SimPlainDisk = {
    "disk",
    kPlainKinds,
    PlainStandardInquiry,
    nullptr,
    0,
    kPlainModePages,
    sizeof kPlainModePages / sizeof kPlainModePages[0],
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};
