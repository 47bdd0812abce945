// The input of fuzz_tul_inquiry: a flags byte (FUZZ_TUL_*), 144 bytes of standard INQUIRY data,
// then VPD pages, each as its number, a length byte and that many bytes.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "ulk_types.h"

enum : u8 {
    FUZZ_TUL_TRACE = 0x1,  // every debug category, lines cut at 80 columns
    FUZZ_TUL_FORCE = 0x2,  // a forced second INQUIRY after the open
};
constexpr size_t kFuzzTulStandard = 144;

inline std::vector<u8> FuzzTulInquiryInput(u8 flags, const char* vendorProduct,
                                           const std::map<u8, std::vector<u8>>& pages) {
    std::vector<u8> input(1 + kFuzzTulStandard, ' ');
    input[0] = flags;
    input[1] = 0;
    std::memcpy(input.data() + 1 + 8, vendorProduct, std::strlen(vendorProduct));
    for (const auto& [page, bytes] : pages) {
        input.push_back(page);
        input.push_back(static_cast<u8>(bytes.size()));
        input.insert(input.end(), bytes.begin(), bytes.end());
    }
    return input;
}
