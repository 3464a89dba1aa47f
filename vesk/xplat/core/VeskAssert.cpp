#include "vesk/xplat/core/VeskAssert.h"

#include <atomic>

#include "vesk/xplat/core/DeferredDiagnostics.h"

namespace {

// A plain atomic pointer: the many checks that pass take no lock, and the callback runs outside
// any lock of the hook. Constant-initialised, so assertions from static constructors and
// destructors of other objects find it too.
std::atomic<vesk_assert_callback> gAssertCallback{nullptr};

}  // namespace

void veskSetAssertCallback(vesk_assert_callback callback) { gAssertCallback.store(callback); }

bool veskAssertCallbackRegistered() { return gAssertCallback.load(std::memory_order_acquire) != nullptr; }

namespace {

void deliverAssert(bool condition, const char* message, bool literal) {
    if (!veskAssertCallbackRegistered()) {
        // Nobody listens: nothing is built or held back.
        return;
    }
    const char* text = message != nullptr ? message : "";
    // Inside a locked engine section the assertion waits until the thread has left it.
    if (vesk::DeferredDiagnostics::holdAssert(condition, text, literal)) {
        return;
    }
    if (const vesk_assert_callback callback = gAssertCallback.load(std::memory_order_acquire)) {
        callback(condition, text);
    }
}

}  // namespace

void invokeVeskAssert(bool condition, const char* message) { deliverAssert(condition, message, false); }

void invokeVeskAssertLiteral(bool condition, const char* literal) { deliverAssert(condition, literal, true); }

void invokeVeskAssert(bool condition, const std::string& message) { invokeVeskAssert(condition, message.c_str()); }
