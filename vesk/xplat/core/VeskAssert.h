#pragma once

#include <string>

// The client's assertion hook: told the outcome and the text of every engine assertion, on the
// thread that asserted, also when the assertion holds. A null callback removes the hook.
typedef void (*vesk_assert_callback)(bool condition, const char* text);

// Threads: any; the hook is process-wide (an atomic pointer, no lock).
// Callbacks: the callback runs with no engine lock held, so it may assert, log or call the engine.
void veskSetAssertCallback(vesk_assert_callback callback);
// Whether an assert callback is registered now.
bool veskAssertCallbackRegistered();

// The engine's one assertion entry point: hands `condition` and `message` to the registered
// callback, if any. Raised inside a locked engine section (a vesk::Mutex held), it is delivered
// when the thread has released its last engine lock (DeferredDiagnostics). Assertions never stop
// the program: the caller goes on with its own fallback whatever the outcome. With no callback
// registered a check costs one atomic load: no text is built and nothing is held back. The text
// reaches the callback as given, or as a copy when it was held back.
void invokeVeskAssert(bool condition, const char* message);
void invokeVeskAssert(bool condition, const std::string& message);
// As invokeVeskAssert, for a text that lives as long as the program (an expression's own text):
// also when held back, the callback receives `literal` itself, so no check builds a string.
void invokeVeskAssertLiteral(bool condition, const char* literal);

// invokeVeskAssertLiteral with the expression's own text as the message, e.g.
// VESK_ASSERT(provider.get()) or VESK_ASSERT(count > 0 && "a worker is running").
#define VESK_ASSERT(expression) invokeVeskAssertLiteral(static_cast<bool>(expression), #expression)
