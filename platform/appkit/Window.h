#pragma once

#include <string_view>

namespace platform {

// The window class's class-level settings. Nothing is drawn; the settings are kept and journaled.
//
// Automatic window tabbing exists on newer systems only, so callers ask respondsToSelector()
// first. Headless runs offer it unless $VXSTANDIN_NO_WINDOW_TABBING is "1", so the path without
// it can be run too.
class Window {
public:
    static bool respondsToSelector(std::string_view selector);
    static void setAllowsAutomaticWindowTabbing(bool allows);
    static bool allowsAutomaticWindowTabbing();
};

}  // namespace platform
