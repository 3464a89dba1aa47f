#pragma once

#include <cstdint>

#include "vesk/xplat/VeskRange.h"

namespace vesk {

// The byte range of one chunk (part) of a transfer. A range that is no chunk (the whole
// resource, an initialise or finalise request, the size probe) carries chunk number -1.
struct VeskNumberedRange : public VeskRange {
    VeskNumberedRange() = default;
    VeskNumberedRange(uint64_t start, uint64_t rangeLength, int32_t number)
        : VeskRange(start, rangeLength), chunkNumber(number) {}

    int32_t chunkNumber = -1;
};

}  // namespace vesk
