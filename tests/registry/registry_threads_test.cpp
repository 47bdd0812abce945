// One process, many threads on the store's one connection.
#include "registry/registry_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "registry_testing.h"

namespace {

// Six threads share one open store, each writing to a key of its own and to a common key, checking
// its writes as it goes and deleting its own key at the end. Errors are counted in an atomic, and
// the main thread judges the final state after the joins.
TEST(RegistryThreads, ThreadsWritingAndReadingAtOnceSeeEveryValue)
{
    TorvFreshDir dir;
    ASSERT_TRUE(dir.Made());
    ASSERT_EQ(TORV_REG_OK, TorvRegStoreOpen(dir.File("registry.db").c_str()));
    constexpr int kThreads = 6;
    constexpr int kEach = 60;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            // Each thread writes its own key and a shared one, and reads back what it wrote.
            std::string own = "Lab\\Thread" + std::to_string(t);
            for (int i = 0; i < kEach; ++i) {
                // The thread number is in the name, so no two threads write the same shared value
                // and a read must return exactly what was written.
                std::string name = "v" + std::to_string(t) + "-" + std::to_string(i);
                // Thread 3 at step 17 writes 3017. With i below 60 the numbers do not collide.
                u32 value = static_cast<u32>(t * 1000 + i);
                if (TorvRegSetDword(own.c_str(), name.c_str(), value) != TORV_REG_OK ||
                    TorvRegSetDword("Lab\\Shared", name.c_str(), value) != TORV_REG_OK)
                    failures++;
                u32 read = 0;
                u32 size = sizeof read;
                if (TorvRegQueryValue("Lab\\Shared", name.c_str(), nullptr, &read, &size) != TORV_REG_OK || read != value)
                    failures++;
            }
            // Other threads may still be writing here, and their keys must not suffer.
            if (TorvRegDeleteKey(own.c_str()) != TORV_REG_OK)
                failures++;
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(0, failures.load());
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, TorvRegKeyExists(("Lab\\Thread" + std::to_string(t)).c_str()));
        for (int i = 0; i < kEach; ++i) {
            std::string name = "v" + std::to_string(t) + "-" + std::to_string(i);
            EXPECT_EQ(TORV_REG_OK, TorvRegQueryValue("Lab\\Shared", name.c_str(), nullptr, nullptr, nullptr)) << name;
        }
    }
    TorvRegStoreClose();
}

}  // namespace
