#pragma once

#include <cstdint>

namespace vesk {

// A byte range of a resource. A length of 0 means everything from `startRange` to the end.
struct VeskRange {
    VeskRange() = default;
    VeskRange(uint64_t start, uint64_t rangeLength) : startRange(start), length(rangeLength) {}
    virtual ~VeskRange() = default;
    VeskRange(const VeskRange&) = default;
    VeskRange& operator=(const VeskRange&) = default;

    uint64_t startRange = 0;
    uint64_t length = 0;
};

}  // namespace vesk
