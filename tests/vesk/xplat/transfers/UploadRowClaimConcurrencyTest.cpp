/*
 * Tests the exclusive claim on upload rows, keyed by a file path and a destination: take returns a
 * claim while no other claim holds an equal key, and null otherwise. The first test pairs a held
 * key with near variants of it, and the second has eight threads race for one key in each of 200
 * rounds.
 */
#include "vesk/xplat/transfers/UploadRowClaim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(UploadRowClaimConcurrencyTest, OneUploadHoldsTheRowsOfAFileAndDestinationUntilItLetsGo) {
    const struct {
        const char* name;
        UploadRowKey second;
        bool secondTaken;
    } rows[] = {
        {"same file, same destination", UploadRowKey("/f.bin", "http://127.0.0.1/a"), false},
        {"same file, another destination", UploadRowKey("/f.bin", "http://127.0.0.1/b"), true},
        {"same file, no destination", UploadRowKey("/f.bin"), true},
        {"another file, same destination", UploadRowKey("/g.bin", "http://127.0.0.1/a"), true},
        {"the path and destination split elsewhere", UploadRowKey("/f.binhttp://127.0.0.1/a"), true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first claim is made fresh in each row and released before the retry, so every row
        // starts from a free key. The concatenation row shows that a path-only key whose text
        // equals path plus destination is still a different key.
        std::unique_ptr<UploadRowClaim> first = UploadRowClaim::take(UploadRowKey("/f.bin", "http://127.0.0.1/a"));
        ASSERT_NE(first, nullptr);
        std::unique_ptr<UploadRowClaim> second = UploadRowClaim::take(row.second);
        EXPECT_EQ(second != nullptr, row.secondTaken);
        second.reset();
        first.reset();
        // Given back, the key can be taken again.
        EXPECT_NE(UploadRowClaim::take(row.second), nullptr);
    }
}

TEST(UploadRowClaimConcurrencyTest, OfThreadsTakingOneKeyAtOnceExactlyOneHoldsIt) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    const UploadRowKey key("/raced.bin", "http://127.0.0.1/raced");
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> ready{0};
        // held lives inside the round, so the winning claim is released when the round ends and
        // the next round finds the key free.
        std::vector<std::unique_ptr<UploadRowClaim>> held(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                // Each thread counts itself in, then spins until all eight have done so, so the
                // take calls start as close together as possible.
                ++ready;
                while (ready.load() < kThreads) std::this_thread::yield();
                held[i] = UploadRowClaim::take(key);
            });
        }
        for (std::thread& thread : threads) thread.join();
        int holders = 0;
        for (const auto& claim : held) holders += claim != nullptr ? 1 : 0;
        ASSERT_EQ(holders, 1) << "round " << round;
    }
}

}  // namespace
}  // namespace vesk
