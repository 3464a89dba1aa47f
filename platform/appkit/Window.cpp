/*
 * Keeps the class-wide tabbing setting in an atomic flag that starts on. The tabbing selectors are
 * reported as supported unless the environment variable below is "1".
 */
#include "platform/appkit/Window.h"

#include <atomic>
#include <cstdlib>

#include "platform/foundation/Journal.h"

namespace platform {

namespace {

std::atomic<bool> gAllowsTabbing{true};

bool tabbingSupported() {
    const char* env = std::getenv("VXSTANDIN_NO_WINDOW_TABBING");
    // The variable is read on every call, so the answer can change between queries.
    return !(env != nullptr && std::string_view(env) == "1");
}

}  // namespace

bool Window::respondsToSelector(std::string_view selector) {
    if (selector == "setAllowsAutomaticWindowTabbing:" || selector == "allowsAutomaticWindowTabbing") {
        return tabbingSupported();
    }
    return false;
}

void Window::setAllowsAutomaticWindowTabbing(bool allows) {
    gAllowsTabbing = allows;
    Journal::record("setAllowsAutomaticWindowTabbing", {allows ? "YES" : "NO"});
}

bool Window::allowsAutomaticWindowTabbing() { return gAllowsTabbing; }

}  // namespace platform
