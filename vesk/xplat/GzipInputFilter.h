#pragma once

#include <cstddef>

#include "vesk/xplat/GzipFilter.h"

namespace vesk {

// Inflates gzip or zlib-wrapped data into an output buffer of bufferSize bytes, allocated once
// and reused: every piece handed on is at most that large.
class GzipInputFilter : public GzipFilter {
public:
    explicit GzipInputFilter(size_t bufferSize);
};

}  // namespace vesk
