// The hphsx module's reading of what a device answers: the claim test, the merge of the vital
// product data, the LUN path report and the model, on any INQUIRY data and pages. Every text the
// report keeps must stay terminated within its field, and a refused merge must change nothing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz_mpap_hphsx.h"
#include "mpap_hphsx.h"

using namespace mpap;

static void Require(bool condition) {
    if (!condition) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const u8* input, size_t size) {
    FuzzHphsxInput in{};
    std::memcpy(&in, input, std::min(size, sizeof in));
    MpapHphsxMatches(in.Inquiry);
    Require(MpapHphsxModel(in.Inquiry) >= MPAP_MODEL_HSG80 && MpapHphsxModel(in.Inquiry) <= MPAP_MODEL_OTHER);
    u8 inquiry[MPAP_INQUIRY_SIZE];
    std::memcpy(inquiry, in.Inquiry, sizeof inquiry);
    u64 lun = (u64)in.Lun[0] << 8 | in.Lun[1];
    if (MpapHphsxMerge(inquiry, in.UnitSerialPage, in.IdentificationPage, lun) != 0)
        Require(std::memcmp(inquiry, in.Inquiry, sizeof inquiry) == 0);
    else
        Require(inquiry[MPAP_INQ_LUN] == in.Lun[0] && inquiry[MPAP_INQ_LUN + 1] == in.Lun[1]);
    MpLunPathReport report;
    MpapHphsxFill(inquiry, &report);
    Require(report.ctlr <= MPAP_CTLR_B && report.lun_state <= MPAP_LUN_OWNED_BY_OTHER);
    Require(strnlen(report.stsys_sn, sizeof report.stsys_sn) == 16);
    Require(strnlen(report.stsys_name, sizeof report.stsys_name) < sizeof report.stsys_name);
    for (const char* name : report.ctlr_name) Require(strnlen(name, MPAP_CTLR_NAME_SIZE) < MPAP_CTLR_NAME_SIZE);
    Require(std::strcmp(report.address, "0.0.0.0") == 0);
    MpLamVolId id;
    MpapGetVolIdFromInq(inquiry, &id);
    Require(id.kind == 9);
    return 0;
}
