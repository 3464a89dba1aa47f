#include "vesk/xplat/core/VeskAssert.h"

#include <atomic>

namespace {

// A plain atomic pointer, so that the many checks that pass take no lock; the callback runs
// outside any lock of the hook.
std::atomic<vesk_assert_callback> gAssertCallback{nullptr};

}  // namespace

void veskSetAssertCallback(vesk_assert_callback callback) { gAssertCallback.store(callback); }

bool veskAssertCallbackRegistered() { return gAssertCallback.load(std::memory_order_acquire) != nullptr; }

void invokeVeskAssert(bool condition, const char* message) {
    const vesk_assert_callback callback = gAssertCallback.load(std::memory_order_acquire);
    if (callback != nullptr) {
        callback(condition, message);
    }
}

void invokeVeskAssert(bool condition, const std::string& message) { invokeVeskAssert(condition, message.c_str()); }
