#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace vesk {

// The finished chunks of a file download whose resume records wait for the next synchronisation
// of the file. A synchronisation writes back every dirty page of the file, whichever chunk wrote
// it, so one synchronisation followed by one database transaction covers every chunk finished
// since the last: the batch says when that is due, by the bytes it holds or by how long its
// oldest chunk has waited.
//
// Threads: none of its own; DownloadDurability guards it with its batch mutex.
class ChunkRecordBatch {
public:
    using Clock = std::chrono::steady_clock;

    // Large enough that the synchronisations and transactions cost a file download little, small
    // enough that a killed process fetches little again; tuned by the "engine default / curl -o"
    // file case of bench/ChunkedDownloadBench.cpp.
    static constexpr uint64_t kDefaultByteBound = uint64_t{64} << 20;
    static constexpr std::chrono::milliseconds kDefaultDelay{1000};

    explicit ChunkRecordBatch(uint64_t byteBound = kDefaultByteBound, std::chrono::milliseconds delay = kDefaultDelay);

    // A chunk of `length` bytes starting at `firstByte` finished at `now`.
    void add(uint64_t firstByte, uint64_t length, Clock::time_point now);
    bool empty() const { return firstBytes_.empty(); }
    uint64_t bytes() const { return bytes_; }
    // Whether the batch should be written now: it holds at least the byte bound, or its oldest
    // chunk finished the delay or longer before `now`. Never for an empty batch.
    bool isDue(Clock::time_point now) const;
    // When the oldest chunk's delay runs out; only meaningful for a batch that is not empty.
    Clock::time_point deadline() const { return oldest_ + delay_; }
    // The first bytes of every chunk, in the order they finished; the batch is empty afterwards.
    std::vector<uint64_t> take();
    void clear();

private:
    uint64_t byteBound_;
    std::chrono::milliseconds delay_;
    std::vector<uint64_t> firstBytes_;
    uint64_t bytes_ = 0;
    Clock::time_point oldest_{};
};

}  // namespace vesk
