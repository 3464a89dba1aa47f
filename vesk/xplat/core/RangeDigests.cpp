/*
 * Keeps the extents in a map keyed by first byte, each call under the mutex; readers get copies,
 * so nothing they hold stays tied to the map.
 */
#include "vesk/xplat/core/RangeDigests.h"

namespace vesk {

void RangeDigests::put(uint64_t firstByte, uint64_t length, std::string digest) {
    MutexGuard guard(mutex_);
    ranges_[firstByte] = {length, std::move(digest)};
}

std::string RangeDigests::find(uint64_t firstByte, uint64_t length) const {
    MutexGuard guard(mutex_);
    const auto found = ranges_.find(firstByte);
    // The length must match too: with 100 bytes recorded at 0, find(0, 50) returns an empty
    // string.
    return found != ranges_.end() && found->second.first == length ? found->second.second : std::string();
}

std::vector<RangeDigests::Extent> RangeDigests::extents() const {
    MutexGuard guard(mutex_);
    std::vector<Extent> all;
    all.reserve(ranges_.size());
    for (const auto& [firstByte, range] : ranges_) {
        all.push_back(Extent{firstByte, range.first, range.second});
    }
    return all;
}

void RangeDigests::clear() {
    MutexGuard guard(mutex_);
    ranges_.clear();
}

}  // namespace vesk
