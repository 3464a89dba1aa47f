#pragma once

#include <string>

// The client's assertion hook: told the outcome and the text of every engine assertion, on the
// thread that asserted, also when the assertion holds. A null callback removes the hook.
typedef void (*vesk_assert_callback)(bool condition, const char* text);

// Threads: any; the hook is process-wide.
// Locks: the hook's own mutex guards only the callback pointer.
// Callbacks: the callback runs after that mutex is released, so it may assert or log itself.
void veskSetAssertCallback(vesk_assert_callback callback);

// Hands `condition` and `message` to the registered callback, if any. Assertions never stop the
// program: the caller goes on with its own fallback whatever the outcome. The text form builds
// nothing: a check that passes without a callback costs one atomic load.
void invokeVeskAssert(bool condition, const char* message);
void invokeVeskAssert(bool condition, const std::string& message);
// Whether an assert callback is registered now.
bool veskAssertCallbackRegistered();

// Asserts an expression, passing its own text as the message, e.g.
// VESK_ASSERT(provider.get()) or VESK_ASSERT(count > 0 && "a worker is running").
#define VESK_ASSERT(expression) invokeVeskAssert(static_cast<bool>(expression), #expression)
