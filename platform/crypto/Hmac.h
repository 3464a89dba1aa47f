#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::crypto {

// HMAC-SHA-256 (RFC 2104). Keys of any length are accepted: a key longer than the block size is
// hashed first, as the algorithm prescribes. `key` or `data` may be null when its length is 0.
std::array<uint8_t, 32> hmacSha256(const void* key, size_t keyLen, const void* data, size_t len);
std::array<uint8_t, 32> hmacSha256(std::string_view key, std::string_view data);

}  // namespace platform::crypto
