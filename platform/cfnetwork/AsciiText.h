#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

namespace platform::cfnetwork {

// The ASCII text handling of protocol texts (scheme names, host names, header values), where
// case rules are ASCII's whatever the locale.
class AsciiText {
public:
    // A-Z folded alone, with no locale look-up per letter: every field name of every response
    // passes through here.
    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
    }
    // Orders texts as their A-Z-folded forms order, byte by byte.
    static bool lessIgnoringCase(std::string_view a, std::string_view b) {
        auto lower = [](char c) {
            return static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        };
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [&](char x, char y) { return lower(x) < lower(y); });
    }
    static std::string lowered(std::string_view text) {
        std::string out(text);
        std::transform(out.begin(), out.end(), out.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return out;
    }
    // Without leading and trailing white space.
    static std::string_view trimmed(std::string_view text) {
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
        while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
        return text;
    }
};

}  // namespace platform::cfnetwork
