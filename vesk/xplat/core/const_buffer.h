#pragma once

#include <cstddef>
#include <cstdint>

namespace vesk {

// A view of bytes that filters and stream handlers advance in place as they consume it.
struct const_buffer {
    const uint8_t* data = nullptr;
    size_t size = 0;

    const_buffer() = default;
    const_buffer(const void* bytes, size_t length) : data(static_cast<const uint8_t*>(bytes)), size(length) {}

    bool empty() const { return size == 0; }
    // Drops the first n bytes (at most all of them).
    void advance(size_t n) {
        if (n > size) {
            n = size;
        }
        data += n;
        size -= n;
    }
};

}  // namespace vesk
