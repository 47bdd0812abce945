// Faults of the base that the fault tests switch on: the base's TorvExportDevice and UlkInquiry
// are wrapped at link time (see CMakeLists.txt) and pass through while these are 0.
#pragma once

#include <atomic>

#include "ulk_types.h"

// The next export of a device whose id has this kind fails (answers NULL); then back to 0.
extern std::atomic<u32> gMpE2eFailExportKind;
// Every INQUIRY delivers only this many bytes into the caller's buffer, the rest left as it was.
extern std::atomic<u32> gMpE2eShortInquiry;
