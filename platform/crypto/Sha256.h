#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::crypto {

// SHA-256 of `len` bytes at `data` (FIPS 180-4). `data` may be null when `len` is 0.
std::array<uint8_t, 32> sha256(const void* data, size_t len);
std::array<uint8_t, 32> sha256(std::string_view data);

}  // namespace platform::crypto
