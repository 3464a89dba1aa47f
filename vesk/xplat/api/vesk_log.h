/* The engine's logging interface: levels, the client's logging callback and the free functions
 * behind which stands the process-wide log. Usable from C. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <cstdarg>
#else
#include <stdarg.h>
#include <stdbool.h>
#endif

/* A message at level L is wanted when the current level is at least L and below NONE, so NONE
 * silences everything, ALWAYS messages included. */
#ifdef __cplusplus
enum vesk_log_level : int32_t {
#else
typedef int32_t vesk_log_level;
enum {
#endif
    VESK_LOG_LEVEL_ALWAYS = 0,
    VESK_LOG_LEVEL_CRITICAL = 1,
    VESK_LOG_LEVEL_ERROR = 2,
    VESK_LOG_LEVEL_WARN = 3,
    VESK_LOG_LEVEL_INFO = 4,
    VESK_LOG_LEVEL_DEBUG = 5,
    VESK_LOG_LEVEL_TRACE = 6,
    VESK_LOG_LEVEL_NONE = 7
};

/* Receives every message while registered, instead of the log file. The message is cut to at
 * most 2047 bytes. It runs on the logging thread with no lock of the log or of any engine held,
 * so it may log or call an engine (but not destroy the engine whose thread it runs on: veskDestroy
 * answers VESK_ERROR_OPERATION_ERROR (19) there): a message raised while an engine holds a lock
 * arrives as soon as that thread has released it, one raised while a start function, veskCancel,
 * veskPause or veskResume holds the engine's scheduler once the call has let go of it. The engine
 * teardown that closes the shared log (the last one) removes the callback. */
typedef void (*vesk_logging_callback)(vesk_log_level level, const char* message, const char* function, const char* file,
                                      int line, void* context);

#ifdef __cplusplus
extern "C" {
#endif

bool veskIsLogLevelEnabled(vesk_log_level level);

/* The one logging entry point. Offers the message to the logging callback; when none took it and
 * file logging is on, appends it to the day's log file. Called while an engine lock is held, it
 * keeps the message (with copies of its texts) and delivers it when the thread has released the
 * lock. It does not test the level: callers ask veskIsLogLevelEnabled first (the VESK_LOG macros
 * do). Never pass outside text as the format: log it through "%s". */
void veskLog(const char* function, const char* file, int line, vesk_log_level level, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

/* The first initialisation sets up the shared log; later ones only count. `disable` turns file
 * logging off for the rest of the process and counts nothing. */
void veskInitLog(const char* folder, const char* prefix, vesk_log_level level, unsigned retentionDays, bool disable);
void veskDisableLogs(void);
/* Counts one initialisation down; the close that reaches zero closes the file and removes the
 * logging callback. */
void veskCloseLog(void);
/* Replaces the logging callback (null: none). Returns once no call of the callback it replaces is
 * running on another thread, so the old context may be freed then; called from inside a logging
 * callback it returns at once. The close that removes the callback waits the same way. */
void veskSetLoggingCallback(vesk_logging_callback callback, void* context);
/* Values above NONE (or negative ones) are stored as NONE. */
void veskSetLoggingLevel(vesk_log_level level);

#ifdef __cplusplus
}
#endif

/* Logging at a call site: tests the level, then logs with the calling function, file and line. */
#define VESK_LOG(level, ...)                                             \
    do {                                                                 \
        if (veskIsLogLevelEnabled(level)) {                              \
            veskLog(__func__, __FILE__, __LINE__, (level), __VA_ARGS__); \
        }                                                                \
    } while (0)

#define VESK_LOG_ALWAYS(...) VESK_LOG(VESK_LOG_LEVEL_ALWAYS, __VA_ARGS__)
#define VESK_LOG_CRITICAL(...) VESK_LOG(VESK_LOG_LEVEL_CRITICAL, __VA_ARGS__)
#define VESK_LOG_ERROR(...) VESK_LOG(VESK_LOG_LEVEL_ERROR, __VA_ARGS__)
#define VESK_LOG_WARN(...) VESK_LOG(VESK_LOG_LEVEL_WARN, __VA_ARGS__)
#define VESK_LOG_INFO(...) VESK_LOG(VESK_LOG_LEVEL_INFO, __VA_ARGS__)
#define VESK_LOG_DEBUG(...) VESK_LOG(VESK_LOG_LEVEL_DEBUG, __VA_ARGS__)
#define VESK_LOG_TRACE(...) VESK_LOG(VESK_LOG_LEVEL_TRACE, __VA_ARGS__)
