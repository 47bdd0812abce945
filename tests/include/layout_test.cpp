// Every interface header compiles on its own and together; the layouts are pinned where they
// are declared.
#include "torv.h"
#include "torv_base_win.h"
#include "torv_event.h"
#include "torv_iocmd.h"
#include "torv_iocmd_prim.h"
#include "torv_prim.h"
#include "torv_prim_platf.h"
#include "torv_win.h"
#include "ulk_macros.h"
#include "ulk_types.h"
#include "vyre_types.h"

#include <gtest/gtest.h>

#include <cstring>

// Pins in-memory layouts by writing values through the types and reading the raw bytes back: the
// bus must sit at byte 32, the target at 40 and the LUN at 48, leaving four bytes after the 4-byte
// bus. Distinct values make swapped fields show.
TEST(InterfaceLayout, NativeDeviceIdFieldsSitAtTheirWireOffsets) {
    UlkDeviceId id;
    std::memset(&id, 0, sizeof id);
    UlkNativeId native{};
    native.Bus = 3;
    native.Target = 0x500604800000AB01ull;
    native.Lun = 7;
    std::memcpy(id.Id, &native, sizeof native);
    const u8* raw = reinterpret_cast<const u8*>(&id);
    u32 bus;
    u64 target, lun;
    std::memcpy(&bus, raw + 32, 4);
    std::memcpy(&target, raw + 40, 8);
    std::memcpy(&lun, raw + 48, 8);
    EXPECT_EQ(bus, 3u);
    EXPECT_EQ(target, 0x500604800000AB01ull);
    EXPECT_EQ(lun, 7u);
}

// On a little-endian machine the first character must land in the lowest byte, so this tag equals
// 0x6C56704D.
TEST(InterfaceLayout, TagsReadAsText) {
    u32 tag = TORV_TAG('M', 'p', 'V', 'l');
    EXPECT_EQ(std::memcmp(&tag, "MpVl", 4), 0);
}
