/*
 * Converts key notation into a platform key equivalent: split off the key after the last
 * separating plus, map it (one character lower-cased, or a named key), then fold each
 * plus-separated modifier name into a bit mask. Any unknown name gives an empty key.
 */
#include "platform/vxui/VxMenuMac.h"

#include <cctype>
#include <map>
#include <vector>

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

const std::map<std::string, uint64_t>& modifierNames() {
    static const std::map<std::string, uint64_t> names = {
        {"cmd", kVxModifierCommand},  {"command", kVxModifierCommand}, {"shift", kVxModifierShift},
        {"alt", kVxModifierOption},   {"option", kVxModifierOption},   {"opt", kVxModifierOption},
        {"ctrl", kVxModifierControl}, {"control", kVxModifierControl},
    };
    return names;
}

const std::map<std::string, std::string>& keyNames() {
    static const std::map<std::string, std::string> names = {
        {"space", " "},  {"tab", "\t"},      {"return", "\r"},   {"enter", "\x03"},
        {"esc", "\x1b"}, {"escape", "\x1b"}, {"delete", "\x7f"}, {"backspace", "\x08"},
    };
    return names;
}

}  // namespace

std::string VxMenuMac_convertKeyEquivalentFromVxToCocoa(const std::string& key, uint64_t* modifierMask) {
    // The mask is cleared first so every early return leaves it 0.
    if (modifierMask != nullptr) {
        *modifierMask = 0;
    }
    // The key is what follows the last "+" that is a separator: "Cmd++" means the plus key.
    std::string keyText;
    std::string modifiersText;
    // Tested before rfind, which on "Cmd++" would find the last plus and leave an empty key.
    if (key.size() >= 2 && key.compare(key.size() - 2, 2, "++") == 0) {
        keyText = "+";
        modifiersText = key.substr(0, key.size() - 2);
    } else if (key == "+") {
        keyText = "+";
    } else {
        size_t plus = key.rfind('+');
        keyText = plus == std::string::npos ? key : key.substr(plus + 1);
        modifiersText = plus == std::string::npos ? "" : key.substr(0, plus);
    }
    std::string result;
    // One character is taken as it is, lower-cased ("K" gives "k"); longer text must be a named
    // key, matched without regard to case.
    if (keyText.size() == 1) {
        result = lower(keyText);
    } else {
        auto named = keyNames().find(lower(keyText));
        if (named == keyNames().end()) {
            return "";
        }
        result = named->second;
    }
    uint64_t mask = 0;
    size_t start = 0;
    // Example "Cmd+Shift": "cmd" adds the command bit, start moves past the plus, "shift" adds the
    // shift bit, and finding no further plus ends the loop.
    while (start < modifiersText.size()) {
        size_t plus = modifiersText.find('+', start);
        std::string name =
            lower(modifiersText.substr(start, plus == std::string::npos ? std::string::npos : plus - start));
        auto found = modifierNames().find(name);
        // An unknown or empty name, as from "Cmd++Shift+K", returns an empty key while the mask is
        // still 0.
        if (found == modifierNames().end()) {
            return "";
        }
        mask |= found->second;
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    if (modifierMask != nullptr) {
        *modifierMask = mask;
    }
    return result;
}
