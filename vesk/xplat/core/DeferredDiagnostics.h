#pragma once

#include <cstdarg>
#include <string>

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

// Holds back log lines and assertions while the calling thread is inside a locked engine
// section, so that the client's logging and assert callbacks never run under an engine lock.
//
// A section is open while the thread holds any vesk::Mutex (the mutex marks it itself), or while
// an object of this class lives: engine code that guards state with a lock of another kind (a
// std::mutex that a condition variable needs) opens one before taking that lock, so that it
// outlives the lock. Sections nest per thread. When the outermost one ends, every line and
// assertion it held goes to the log and to the assert hook, in the order they were raised, with
// no section open; what those callbacks raise themselves is delivered in the same pass.
//
// The one logging entry point (veskLog, behind the VESK_LOG macros) and the one assertion entry
// point (invokeVeskAssert, behind VESK_ASSERT) ask `holdLog` and `holdAssert` first; outside a
// section they deliver at once.
//
// Threads: any; everything held is the calling thread's own. Locks: none.
class DeferredDiagnostics {
public:
    DeferredDiagnostics() { enterSection(); }
    ~DeferredDiagnostics() { leaveSection(); }
    DeferredDiagnostics(const DeferredDiagnostics&) = delete;
    DeferredDiagnostics& operator=(const DeferredDiagnostics&) = delete;

    static void enterSection() noexcept;
    // Ends a section; the end of the outermost one delivers what was held. Exceptions of the
    // logging and assert callbacks are swallowed here: a section may end in a destructor.
    static void leaveSection() noexcept;
    static bool insideSection() noexcept;

    // Inside a section: formats and keeps the line, and answers true. Outside: false, and the
    // caller delivers it. `arguments` is left for the caller to use either way.
    static bool holdLog(const char* function, const char* file, int line, vesk_log_level level, const char* format,
                        va_list arguments) __attribute__((format(printf, 5, 0)));
    // As holdLog, for an assertion; a held one keeps a copy of `message`, or, when `literal` says
    // it lives as long as the program, the pointer itself.
    static bool holdAssert(bool condition, const char* message, bool literal);
};

}  // namespace vesk
