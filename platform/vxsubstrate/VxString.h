#pragma once

#include <string>
#include <string_view>
#include <vector>

// Localised strings. A key is "$$$/<group>/.../<key>=<default text>"; ^0, ^1, ... are placeholders.
// This build carries no translations, so the localised text is the default text. Any thread.

// The localised string of `zstring`: the text after the first "=", the whole key when it has no
// default, and the text itself when it is not a "$$$/" key.
std::string VxString_fromZString(const char* zstring);

namespace vx {

class ZString {
public:
    static std::string stringWithZString(std::string_view zstring);
    // The localised string with ^n replaced by replacements[n], in one pass: text that comes from a
    // replacement is never searched again, so a "^2" inside a file name stays as it is. A
    // placeholder without a replacement stays too.
    static std::string stringWithZStringAndReplacements(std::string_view zstring,
                                                        const std::vector<std::string>& replacements);
    // The title without its accelerator marker: "&" is removed, "&&" stands for "&".
    static std::string stringWithStrippedAccelerator(std::string_view title);
    // Replaces every ^n (n a single digit) in `text`, in one pass.
    static void replaceHat(std::string& text, int n, std::string_view with);
    static void replaceHat(std::string& text, int n, long long with);
};

}  // namespace vx
