#pragma once

#include <cstdint>
#include <string>

// Modifier bits of a menu item's key equivalent, as the platform numbers them.
inline constexpr uint64_t kVxModifierShift = 1ull << 17;
inline constexpr uint64_t kVxModifierControl = 1ull << 18;
inline constexpr uint64_t kVxModifierOption = 1ull << 19;
inline constexpr uint64_t kVxModifierCommand = 1ull << 20;

// Converts the framework's key notation ("Cmd+Shift+K": modifiers, then the key, joined by "+")
// into the platform's key equivalent (the key in lower case: "k") and sets `*modifierMask`. Named
// keys: Space, Tab, Return, Enter, Esc, Escape, Delete, Backspace. A text that names no key, or an
// unknown modifier, gives an empty key and mask 0. `modifierMask` may be null.
std::string VxMenuMac_convertKeyEquivalentFromVxToCocoa(const std::string& key, uint64_t* modifierMask);
