#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A key event as a view receives it (NSEvent): key down or up, the characters the key gives and
// the modifier keys held (the kVxModifier... bits of the platform's modifier mask).
struct Event {
    enum class Type { KeyDown, KeyUp };

    Type type = Type::KeyDown;
    std::string characters;
    uint64_t modifierFlags = 0;
};

}  // namespace platform
