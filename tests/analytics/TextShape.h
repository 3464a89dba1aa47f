#pragma once

#include <string>

// Shape checks for the texts the analytics client writes (std::regex is avoided: g++ 12 warns
// inside it under the sanitizers).
namespace analytics::testing {

// pattern: 'd' a decimal digit, 'h' a lower-case hex digit, 'y' one of 8 9 a b, other bytes as is.
inline bool matchesShape(const std::string& text, const std::string& pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool digit = c >= '0' && c <= '9';
        switch (pattern[i]) {
            case 'd':
                if (!digit) return false;
                break;
            case 'h':
                if (!digit && !(c >= 'a' && c <= 'f')) return false;
                break;
            case 'y':
                if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
                break;
            default:
                if (c != pattern[i]) return false;
        }
    }
    return true;
}

inline bool isUuidV4(const std::string& text) { return matchesShape(text, "hhhhhhhh-hhhh-4hhh-yhhh-hhhhhhhhhhhh"); }

inline bool isUtcStamp(const std::string& text) { return matchesShape(text, "dddd-dd-ddTdd:dd:dd.dddZ"); }

// "major.minor.patch", each one or more digits.
inline bool isDottedVersion(const std::string& text) {
    int dots = 0;
    bool digitBefore = false;
    for (char c : text) {
        if (c == '.') {
            if (!digitBefore) return false;
            ++dots;
            digitBefore = false;
        } else if (c >= '0' && c <= '9') {
            digitBefore = true;
        } else {
            return false;
        }
    }
    return dots == 2 && digitBefore;
}

}  // namespace analytics::testing
