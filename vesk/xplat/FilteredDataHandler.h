#pragma once

#include "vesk/xplat/core/const_buffer.h"

namespace vesk {

// Receives the bytes a filter produces. The buffer is valid only for the call.
class FilteredDataHandler {
public:
    virtual void operator()(const const_buffer& buffer) = 0;
    virtual ~FilteredDataHandler() = default;
};

}  // namespace vesk
