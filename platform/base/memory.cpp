// One allocator for every driver: a block may be freed by another driver than the one that
// allocated it. Live blocks are counted per tag so that a test can see what a stopped driver
// left behind; freeing anything that is not a live block aborts.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "base_core.h"
#include "torv_host.h"

namespace {

#ifdef TORV_TEST_BUILD
constexpr u8 kPoisonFresh = 0xCD;  // classes 1 and 2: uninitialised, never by chance zero
constexpr u8 kPoisonFreed = 0xDD;
#endif

struct BlockInfo {
    u64 Size;
    u32 Tag;
};

struct Heap {
    std::mutex Mutex;
    std::unordered_map<void*, BlockInfo> Live;
    std::unordered_map<u32, u64> PerTag;
};

Heap& TheHeap() {
    static Heap* heap = new Heap;  // outlives every static destructor that may still free
    return *heap;
}

}  // namespace

void* TorvPlatformMalloc(u64 size, u32 memClass, u32 tag) {
    if (memClass < TORV_MEM_CLASS_1 || memClass > TORV_MEM_CLASS_ZERO) {
        TorvBaseAbort("TorvPlatformMalloc: unknown memory class %u (tag 0x%08x)", memClass, tag);
    }
    u64 bytes = size == 0 ? 1 : size;
    void* block = std::malloc(bytes);
    if (block == nullptr) {
        return nullptr;
    }
    if (memClass == TORV_MEM_CLASS_ZERO) {
        std::memset(block, 0, bytes);
    } else {
#ifdef TORV_TEST_BUILD
        std::memset(block, kPoisonFresh, bytes);
#endif
    }
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.Mutex);
    heap.Live.emplace(block, BlockInfo{bytes, tag});
    heap.PerTag[tag]++;
    return block;
}

void TorvPlatformFree(void* block) {
    if (block == nullptr) {
        return;
    }
    Heap& heap = TheHeap();
    BlockInfo info;
    {
        std::lock_guard<std::mutex> guard(heap.Mutex);
        auto found = heap.Live.find(block);
        if (found == heap.Live.end()) {
            TorvBaseAbort(
                "TorvPlatformFree: %p is not a live block (freed twice, or not from "
                "TorvPlatformMalloc)",
                block);
        }
        info = found->second;
        heap.Live.erase(found);
        auto tag = heap.PerTag.find(info.Tag);
        if (--tag->second == 0) {
            heap.PerTag.erase(tag);
        }
    }
#ifdef TORV_TEST_BUILD
    std::memset(block, kPoisonFreed, info.Size);
#endif
    std::free(block);
}

u64 TorvMemTagCount(u32 tag) {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.Mutex);
    auto found = heap.PerTag.find(tag);
    return found == heap.PerTag.end() ? 0 : found->second;
}

u64 TorvMemTotalCount(void) {
    Heap& heap = TheHeap();
    std::lock_guard<std::mutex> guard(heap.Mutex);
    return heap.Live.size();
}
