// A plain disk of any vendor: the 36-byte standard INQUIRY with the identity its description
// gives, its device identification page, a caching page, and nothing of its own beyond the core.
#include <cstdio>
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

// A T10 vendor id: the vendor, then the product and, for the disk's own serial number, its
// array and LUN.
u32 PlainIdentificationPage(const SimCmd* cmd, u8* out) {
    const SimLun* lun = cmd->Lun;
    u8 id[48];
    PutPadded(id, lun->Vendor, 8);
    PutPadded(id + 8, lun->Product, 16);
    char serial[24];
    int n = std::snprintf(serial, sizeof serial, "A%u-L%llu", lun->Array->Index, (unsigned long long)lun->LunId);
    std::memcpy(id + 24, serial, (size_t)n);
    return SimIdentificationPage(cmd, out, SCSI_CODE_SET_ASCII, SCSI_DESIGNATOR_T10_VENDOR, id, 24 + (u32)n);
}

const char* const kPlainKinds[] = {"disk", nullptr};
const SimVpdPage kPlainVpdPages[] = {{0x83, PlainIdentificationPage}};
const SimModePage* const kPlainModePages[] = {&SimCachingPage};

}  // namespace

const SimPersonality SimPlainDisk = {
    "disk",
    kPlainKinds,
    PlainStandardInquiry,
    kPlainVpdPages,
    sizeof kPlainVpdPages / sizeof kPlainVpdPages[0],
    kPlainModePages,
    sizeof kPlainModePages / sizeof kPlainModePages[0],
    nullptr,
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    0,
};
