#pragma once

#include <cstdint>

// Carbon's modifier keys held now. Modifier bits as the platform numbers them.
inline constexpr uint32_t kCmdKeyModifier = 0x0100;
inline constexpr uint32_t kShiftKeyModifier = 0x0200;
inline constexpr uint32_t kOptionKeyModifier = 0x0800;
inline constexpr uint32_t kControlKeyModifier = 0x1000;

// Headless there is no keyboard: the keys "held" come from $VXSTANDIN_KEY_MODIFIERS, names joined
// by "+" ("shift+option", "cmd", "control") or a number ("0x0A00"), or from a test; none otherwise.
// An unknown name makes the whole text count as no keys held. Main thread only.
uint32_t GetCurrentKeyModifiers();

namespace platform {

class KeyModifiers {
public:
    // Bits for the text, as the environment variable is read.
    static uint32_t parse(const char* text);
    // -1 follows the environment again.
    static void setForTest(int64_t modifiers);
};

}  // namespace platform
