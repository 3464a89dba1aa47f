#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::crypto {

// Standard base64 (RFC 4648, section 4) with padding and without line breaks.
std::string base64Encode(const void* data, size_t len);

// Decodes standard base64 with padding. Returns nothing for any text that is not exactly that:
// characters outside the alphabet, whitespace, a length that is not a multiple of four, padding
// anywhere but at the end, or non-zero bits below the padding.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace platform::crypto
