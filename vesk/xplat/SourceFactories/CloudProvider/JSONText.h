#pragma once

#include <string>

namespace vesk {

// JSON text made from values that come from outside (service answers, store receipts, the
// client's content type), so that what the engine writes is always valid JSON (RFC 8259).
class JSONText {
public:
    JSONText() = delete;

    // The value as a JSON string, quotes included: '"' and '\' escaped, every control byte as
    // \u00XX, and every byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
    // Ordinary text comes back between quotes, unchanged.
    static std::string quote(const std::string& value);
};

}  // namespace vesk
