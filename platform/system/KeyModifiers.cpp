/*
 * Answers the held modifier keys from a value a test forced, or else by parsing an environment
 * variable. parse accepts either one number or key names joined by plus signs.
 */
#include "platform/system/KeyModifiers.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace {

// Any negative value means nothing is forced and the environment is read.
int64_t gForced = -1;

}  // namespace

uint32_t GetCurrentKeyModifiers() {
    if (gForced >= 0) {
        return static_cast<uint32_t>(gForced);
    }
    return platform::KeyModifiers::parse(std::getenv("VXSTANDIN_KEY_MODIFIERS"));
}

namespace platform {

uint32_t KeyModifiers::parse(const char* text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    std::string all(text);
    // A leading digit selects the numeric form. Base 0 lets strtoul read 0x hex or leading-0
    // octal. Trailing text or a value above 32 bits yields 0.
    if (std::isdigit(static_cast<unsigned char>(all[0]))) {
        char* end = nullptr;
        unsigned long value = std::strtoul(all.c_str(), &end, 0);
        return (end != nullptr && *end == '\0' && value <= 0xFFFFFFFFul) ? static_cast<uint32_t>(value) : 0;
    }
    uint32_t bits = 0;
    size_t start = 0;
    // Splits at each '+' and compares names without case: "Shift+Alt" gives 0x0200|0x0800 =
    // 0x0A00. An empty piece, as in "shift+", matches no name and makes the result 0.
    while (start <= all.size()) {
        size_t plus = all.find('+', start);
        std::string name = all.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        for (char& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        if (name == "shift") {
            bits |= kShiftKeyModifier;
        } else if (name == "option" || name == "alt" || name == "opt") {
            bits |= kOptionKeyModifier;
        } else if (name == "cmd" || name == "command") {
            bits |= kCmdKeyModifier;
        } else if (name == "control" || name == "ctrl") {
            bits |= kControlKeyModifier;
        } else {
            return 0;
        }
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    return bits;
}

void KeyModifiers::setForTest(int64_t modifiers) { gForced = modifiers; }

}  // namespace platform
