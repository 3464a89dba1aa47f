/*
 * Checks when a ChunkRecordBatch is due, by its byte bound or by its oldest chunk's age, and that
 * take hands over the first arguments of add in order and leaves a batch that starts anew.
 */
#include "vesk/xplat/transfers/ChunkRecordBatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

using vesk::ChunkRecordBatch;
using namespace std::chrono_literals;

// When a group of finished chunks is due for its synchronisation and records: by its bytes, or by
// the age of its oldest chunk, whichever comes first; never while empty.
TEST(ChunkRecordBatchTest, DueByBytesOrByTheOldestChunksAge) {
    // A fixed time an hour past the clock's epoch; every time in the rows is an offset from it, so
    // no case reads the real clock.
    const auto t0 = ChunkRecordBatch::Clock::time_point() + 1h;
    struct Chunk {
        uint64_t length;
        std::chrono::milliseconds finishedAfter;
    };
    const struct Row {
        const char* name;
        std::vector<Chunk> chunks;
        std::chrono::milliseconds askedAfter;
        bool due;
    } rows[] = {
        {"empty, however late", {}, 10s, false},
        {"one byte under the bound, early", {{40, 0ms}, {23, 10ms}}, 999ms, false},
        {"exactly the bound", {{40, 0ms}, {24, 10ms}}, 10ms, true},
        {"one over the bound", {{65, 0ms}}, 0ms, true},
        {"the oldest chunk's delay has just run out", {{1, 0ms}, {1, 900ms}}, 1000ms, true},
        {"the newest chunk's age does not count", {{1, 500ms}, {1, 1400ms}}, 1499ms, false},
        {"lengths that would overflow saturate", {{std::numeric_limits<uint64_t>::max(), 0ms}, {2, 0ms}}, 0ms, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Bound 64 bytes, delay 1000 ms: 40 + 23 = 63 stays under the bound and 40 + 24 = 64 is
        // due; a first chunk finished at 500 ms is due at 1500 ms, so asking at 1499 ms is not.
        ChunkRecordBatch batch(64, 1000ms);
        uint64_t first = 0;
        for (const Chunk& chunk : row.chunks) {
            batch.add(first++, chunk.length, t0 + chunk.finishedAfter);
        }
        EXPECT_EQ(batch.isDue(t0 + row.askedAfter), row.due);
        EXPECT_EQ(batch.empty(), row.chunks.empty());
    }
}

TEST(ChunkRecordBatchTest, TakeHandsOverEveryChunkInOrderAndStartsAnew) {
    const auto t0 = ChunkRecordBatch::Clock::time_point() + 1h;
    ChunkRecordBatch batch(100, 1000ms);
    batch.add(4096, 10, t0);
    batch.add(0, 10, t0 + 10ms);
    batch.add(8192, 10, t0 + 20ms);
    EXPECT_EQ(batch.bytes(), 30u);
    // The offsets come back in the order they were added, not sorted.
    EXPECT_EQ(batch.take(), (std::vector<uint64_t>{4096, 0, 8192}));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.bytes(), 0u);
    EXPECT_FALSE(batch.isDue(t0 + 10s));
    // The next group's age counts from its own first chunk.
    batch.add(1, 10, t0 + 5s);
    // The first chunk's 5 s plus the 1000 ms delay.
    EXPECT_EQ(batch.deadline(), t0 + 6s);
    EXPECT_FALSE(batch.isDue(t0 + 5999ms));
    EXPECT_TRUE(batch.isDue(t0 + 6s));
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.take(), std::vector<uint64_t>{});
}

}  // namespace
