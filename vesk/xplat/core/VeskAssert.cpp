#include "vesk/xplat/core/VeskAssert.h"

#include "vesk/xplat/core/DeferredDiagnostics.h"
#include "vesk/xplat/core/Mutex.h"

namespace {

// Made on first use and never destroyed, so assertions from static destructors of other
// objects still find a valid hook.
struct AssertHook {
    vesk::Mutex mutex;
    vesk_assert_callback callback = nullptr;  // guarded by mutex
};

AssertHook& assertHook() {
    static AssertHook* hook = new AssertHook();
    return *hook;
}

}  // namespace

void veskSetAssertCallback(vesk_assert_callback callback) {
    AssertHook& hook = assertHook();
    vesk::MutexGuard guard(hook.mutex);
    hook.callback = callback;
}

void invokeVeskAssert(bool condition, const std::string& message) {
    // Inside a locked engine section the assertion waits until the thread has left it.
    if (vesk::DeferredDiagnostics::holdAssert(condition, message)) {
        return;
    }
    AssertHook& hook = assertHook();
    vesk_assert_callback callback = nullptr;
    {
        vesk::MutexGuard guard(hook.mutex);
        callback = hook.callback;
    }
    if (callback != nullptr) {
        callback(condition, message.c_str());
    }
}
