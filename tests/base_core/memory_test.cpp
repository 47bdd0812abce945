// The allocator: zeroed and poisoned classes, per-tag accounting, and what it refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include "torv_host.h"

namespace {

// True for a size of 0, as there is no byte that could differ.
bool AllBytesAre(const void* block, u64 size, u8 value) {
    const u8* bytes = static_cast<const u8*>(block);
    for (u64 i = 0; i < size; i++) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

TEST(BaseMemory, ClassThreeIsZeroAndOtherClassesArePoisoned) {
    constexpr u64 kSize = 4096;
    // A poisoned block first, so that the zeroed one is likely to reuse dirty memory.
    void* dirty = TorvPlatformMalloc(kSize, TORV_MEM_CLASS_1, TORV_TAG('T', 's', 't', 'D'));
    ASSERT_NE(dirty, nullptr);
    // Gives a block full of poison back, so a class that merely hoped for fresh zero pages would
    // be caught below.
    TorvPlatformFree(dirty);
    struct Case {
        u32 memClass;
        bool zero;
    } cases[] = {{TORV_MEM_CLASS_ZERO, true}, {TORV_MEM_CLASS_1, false}, {TORV_MEM_CLASS_2, false}};
    for (const Case& c : cases) {
        void* block = TorvPlatformMalloc(kSize, c.memClass, TORV_TAG('T', 's', 't', 'Z'));
        ASSERT_NE(block, nullptr);
        if (c.zero) {
            EXPECT_TRUE(AllBytesAre(block, kSize, 0)) << "class " << c.memClass;
        } else {
            // Poisoned in test builds: no byte reads as zero by chance.
            EXPECT_TRUE(AllBytesAre(block, kSize, 0xCD)) << "class " << c.memClass;
        }
        TorvPlatformFree(block);
    }
}

// Counts are compared through one life cycle: three blocks under two tags, freed one at a time.
TEST(BaseMemory, LiveBlocksAreCountedPerTag) {
    const u32 tag = TORV_TAG('L', 'e', 'a', 'k');
    const u32 other = TORV_TAG('O', 't', 'h', 'r');
    // Other code may hold live blocks, so the total is compared with this starting value and not
    // with zero.
    u64 total = TorvMemTotalCount();
    void* a = TorvPlatformMalloc(16, TORV_MEM_CLASS_ZERO, tag);
    // A size of 0 still yields a block of its own, which is counted and has to be freed like the
    // others.
    void* b = TorvPlatformMalloc(0, TORV_MEM_CLASS_2, tag);
    void* c = TorvPlatformMalloc(32, TORV_MEM_CLASS_1, other);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(TorvMemTagCount(tag), 2u);
    EXPECT_EQ(TorvMemTagCount(other), 1u);
    EXPECT_EQ(TorvMemTotalCount(), total + 3);
    TorvPlatformFree(a);
    TorvPlatformFree(c);
    // The block never freed is the leak a test sees.
    EXPECT_EQ(TorvMemTagCount(tag), 1u);
    // Freeing c touches its own tag only, while one block of the first tag stays live.
    EXPECT_EQ(TorvMemTagCount(other), 0u);
    TorvPlatformFree(b);
    EXPECT_EQ(TorvMemTagCount(tag), 0u);
    EXPECT_EQ(TorvMemTotalCount(), total);
}

TEST(BaseMemoryDeathTest, FreeingWhatIsNotALiveBlockAborts) {
    // The threadsafe style runs the test program anew for each death check instead of going on in
    // a bare fork, which matters in a process that may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the abort and the damaged accounting stay there. The
    // pattern is matched against what the child writes to stderr.
    EXPECT_DEATH(
        {
            void* block = TorvPlatformMalloc(8, TORV_MEM_CLASS_1, TORV_TAG('D', 'b', 'l', 'F'));
            TorvPlatformFree(block);
            TorvPlatformFree(block);
        },
        "TorvPlatformFree: 0x[0-9a-f]+ is not a live block");
    // A pointer from plain malloc was never handed out by this allocator, so it must be refused
    // just like a second free.
    EXPECT_DEATH(
        {
            void* foreign = std::malloc(8);
            TorvPlatformFree(foreign);
        },
        "is not a live block");
}

}  // namespace
