#include "vesk/xplat/core/RangeDigests.h"

namespace vesk {

void RangeDigests::put(uint64_t firstByte, uint64_t length, std::string digest) {
    MutexGuard guard(mutex_);
    ranges_[firstByte] = {length, std::move(digest)};
}

std::string RangeDigests::take(uint64_t firstByte, uint64_t length) {
    MutexGuard guard(mutex_);
    const auto found = ranges_.find(firstByte);
    if (found == ranges_.end()) {
        return std::string();
    }
    std::string digest = found->second.first == length ? std::move(found->second.second) : std::string();
    ranges_.erase(found);
    return digest;
}

void RangeDigests::clear() {
    MutexGuard guard(mutex_);
    ranges_.clear();
}

}  // namespace vesk
