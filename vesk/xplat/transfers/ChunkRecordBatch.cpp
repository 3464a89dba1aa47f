/*
 * Collects the first bytes of finished chunks with their summed length, stamps when the first one
 * arrived, and hands the whole batch over through take, which empties it.
 */
#include "vesk/xplat/transfers/ChunkRecordBatch.h"

#include <limits>
#include <utility>

namespace vesk {

ChunkRecordBatch::ChunkRecordBatch(uint64_t byteBound, std::chrono::milliseconds delay)
    : byteBound_(byteBound), delay_(delay) {}

void ChunkRecordBatch::add(uint64_t firstByte, uint64_t length, Clock::time_point now) {
    if (firstBytes_.empty()) {
        // Only the first chunk after an empty batch sets the time, so the deadline counts from the
        // oldest waiting chunk.
        oldest_ = now;
    }
    firstBytes_.push_back(firstByte);
    // Saturates instead of wrapping: with bytes_ at max minus 10, a 20-byte chunk gives max, so
    // isDue still sees the bound.
    bytes_ =
        length > std::numeric_limits<uint64_t>::max() - bytes_ ? std::numeric_limits<uint64_t>::max() : bytes_ + length;
}

bool ChunkRecordBatch::isDue(Clock::time_point now) const {
    return !firstBytes_.empty() && (bytes_ >= byteBound_ || now >= deadline());
}

std::vector<uint64_t> ChunkRecordBatch::take() {
    std::vector<uint64_t> taken;
    taken.swap(firstBytes_);
    bytes_ = 0;
    return taken;
}

void ChunkRecordBatch::clear() { take(); }

}  // namespace vesk
