#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cryptotest {

// Lower-case hex of a digest, for comparing against published vectors.
template <size_t N>
std::string hex(const std::array<uint8_t, N>& bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

}  // namespace cryptotest
