#pragma once

#include <string>

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

// Holds back the log lines and assertions of the scheduling classes while engine locks are held,
// so that the client's logging and assert callbacks never run under those locks.
//
// A section is opened by constructing one of these before the lock guard it covers (so that it
// outlives the guard); sections nest per thread, and the outermost one, when it ends, hands every
// held line and assertion to the log and the assert hook in the order they were raised. Outside
// any section `log` and `assertThat` pass straight through.
//
// Threads: any; the held items are per thread. Locks: none.
class DeferredDiagnostics {
public:
    DeferredDiagnostics();
    ~DeferredDiagnostics();
    DeferredDiagnostics(const DeferredDiagnostics&) = delete;
    DeferredDiagnostics& operator=(const DeferredDiagnostics&) = delete;

    static void log(const char* function, const char* file, int line, vesk_log_level level, const char* format,
                    ...) __attribute__((format(printf, 5, 6)));
    static void assertThat(bool condition, const std::string& message);
    // For a text that lives as long as the program (an expression's own text): nothing is copied,
    // and nothing is held back while no assert callback is registered.
    static void assertThat(bool condition, const char* literal);
};

}  // namespace vesk

// A log line raised inside a section (or, outside one, written at once); the level is tested first.
#define VESK_SCHED_LOG(level, ...)                                                                   \
    do {                                                                                             \
        if (veskIsLogLevelEnabled(level)) {                                                          \
            ::vesk::DeferredDiagnostics::log(__func__, __FILE__, __LINE__, (level), __VA_ARGS__);    \
        }                                                                                            \
    } while (0)

// An assertion whose message is the expression's own text, e.g.
// VESK_SCHED_ASSERT(wp && "PriorityQueueImpl: Adding NULL WorkProvider").
#define VESK_SCHED_ASSERT(expression) \
    ::vesk::DeferredDiagnostics::assertThat(static_cast<bool>(expression), #expression)
