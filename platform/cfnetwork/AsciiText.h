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
    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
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
