/*
 * Turns localisation keys into their default text and fills ^n placeholders, always by one forward
 * scan, so text that came from a replacement is never scanned again. stringWithZString strips the
 * "$$$/...=" key part; stringWithZStringAndReplacements and both replaceHat overloads each build a
 * digit-to-text lookup and pass it to replaceHats. stringWithStrippedAccelerator handles
 * menu-title "&" markers on its own.
 */
#include "platform/vxsubstrate/VxString.h"

namespace {

constexpr std::string_view kKeyPrefix = "$$$/";

// Replaces each "^d" for which `replacementFor(d)` gives a text, scanning `text` once.
template <class Lookup>
std::string replaceHats(std::string_view text, Lookup replacementFor) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a single digit counts: in "^12" with two replacements, ^1 is replaced and the "2"
        // stays as plain text. A "^" at the very end is copied as it is.
        if (text[i] == '^' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            const std::string* with = replacementFor(text[i + 1] - '0');
            if (with != nullptr) {
                out += *with;
                // Skips the digit so it is not copied after the replacement text.
                ++i;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace

std::string VxString_fromZString(const char* zstring) {
    return vx::ZString::stringWithZString(zstring != nullptr ? zstring : "");
}

namespace vx {

std::string ZString::stringWithZString(std::string_view zstring) {
    if (zstring.substr(0, kKeyPrefix.size()) != kKeyPrefix) {
        return std::string(zstring);
    }
    // The first "=" splits key from text, so "$$$/A/B=x=y" gives "x=y".
    size_t eq = zstring.find('=');
    if (eq == std::string_view::npos) {
        return std::string(zstring);
    }
    return std::string(zstring.substr(eq + 1));
}

std::string ZString::stringWithZStringAndReplacements(std::string_view zstring,
                                                      const std::vector<std::string>& replacements) {
    return replaceHats(stringWithZString(zstring), [&](int n) -> const std::string* {
        // An index past the end gives null, which leaves that placeholder untouched.
        return static_cast<size_t>(n) < replacements.size() ? &replacements[static_cast<size_t>(n)] : nullptr;
    });
}

std::string ZString::stringWithStrippedAccelerator(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (size_t i = 0; i < title.size(); ++i) {
        // A lone "&" is dropped, a trailing one too; "A&&B" gives "A&B".
        if (title[i] == '&') {
            if (i + 1 < title.size() && title[i + 1] == '&') {
                out.push_back('&');
                ++i;
            }
            continue;
        }
        out.push_back(title[i]);
    }
    return out;
}

void ZString::replaceHat(std::string& text, int n, std::string_view with) {
    std::string replacement(with);
    text = replaceHats(text, [&](int d) -> const std::string* { return d == n ? &replacement : nullptr; });
}

void ZString::replaceHat(std::string& text, int n, long long with) { replaceHat(text, n, std::to_string(with)); }

}  // namespace vx
