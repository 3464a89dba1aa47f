#pragma once

#include "vesk/xplat/FilteredDataHandler.h"
#include "vesk/xplat/core/const_buffer.h"

namespace vesk {

// Transforms a byte stream block by block, handing what it produces to a handler.
class DataFilter {
public:
    virtual ~DataFilter() = default;
    // Consumes the input (advancing it) and passes every produced piece to the handler. False
    // when the input could not be processed; the filter then stays failed.
    virtual bool write(const_buffer& input, FilteredDataHandler& handler) = 0;
    // Passes on whatever the filter still holds.
    virtual bool flush(FilteredDataHandler& handler) = 0;
    // Whether the bytes written so far form complete data, so that ending the stream here loses
    // nothing. A filter that needs no framing is always complete.
    virtual bool isComplete() const { return true; }
};

}  // namespace vesk
