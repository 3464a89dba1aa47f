#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesktest {

// `size` bytes of a xorshift sequence from `seed`: cheap to make, never the same at two offsets of
// a part boundary, and the same in every run, so that a stored object can be compared with its
// source byte for byte.
inline std::string pseudoRandomBytes(size_t size, uint32_t seed = 2463534242u) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (auto& b : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<char>(state & 0xFF);
    }
    return bytes;
}

}  // namespace vesktest
