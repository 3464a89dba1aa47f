#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/Mutex.h"

namespace vesk {

// The process-wide log behind veskLog: one daily file "<prefix>-YYYY-MM-DD.log" in the log folder,
// or the client's logging callback when one is registered. Shared by every engine of the process
// through a count of initialisations.
//
// Threads: any thread logs; engines init and close from their creating and destroying threads.
// Locks: mutex_ guards every member below it except level_ and disabled_ (atomics) and the calls
//   in progress, which callsMutex_ guards. Order: mutex_, then callsMutex_; nothing else is locked
//   while either is held.
// Callbacks: the logging callback is called after mutex_ is released, so it may log itself.
//   Replacing or removing the callback waits until the calls of the one it replaces that run on
//   other threads have returned, so that its client may free the context then.
// Lifetime: made on first use and never destroyed, so logging works until the process ends.
class LogFile {
public:
    // Values read from the options file; kNoLevel when it named no level.
    struct Options {
        static constexpr uint32_t kNoLevel = 8;
        uint32_t level = kNoLevel;
        uint32_t retentionDays = 0;
    };
    static constexpr const char* kOptionsFileName = "VeskLogOptions.txt";
    static constexpr size_t kOptionsBlockSize = 1024;
    // Messages handed to the callback are cut to this many bytes.
    static constexpr size_t kCallbackMessageLimit = 2047;

    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static LogFile& instance();

    // "ALWAYS" to "NONE", "UNDEFINED" above NONE.
    static const char* vesk_log_levelAsString(vesk_log_level level);

    // Counts one initialisation. Only the first of an outstanding run sets the log up (folder,
    // prefix, level and retention, the options file overriding the last two) and answers true.
    bool init(const std::string& folder, const std::string& prefix, vesk_log_level level, uint32_t retentionDays);
    // Counts one initialisation down; the close that ends the run (also an unmatched one) closes
    // the file and removes the logging callback.
    void closeLog();

    bool isLevelEnabled(vesk_log_level level) const;
    void setLevel(vesk_log_level level);
    vesk_log_level getLevel() const;
    void disable() { disabled_.store(true); }
    bool isDisabled() const { return disabled_.load(); }
    void setLoggingCallback(vesk_logging_callback callback, void* context);
    // True on a thread that runs inside a call of the logging callback now.
    static bool insideLoggingCallback();

    // One message: to the callback if registered, else to the file unless file logging is off.
    void log(const char* function, const char* file, int line, vesk_log_level level, const char* format,
             va_list arguments) __attribute__((format(printf, 6, 0)));

    // Reads options from a buffer the way the file is read: in blocks of kOptionsBlockSize bytes,
    // each setting at most one value, until a block names neither key.
    static void readOptions(std::string_view text, Options& options);
    // Reads "<folder>/VeskLogOptions.txt"; a missing file, or one that is not a regular file (a
    // link, a pipe), leaves `options` unchanged.
    static void readOptionsFile(const std::string& folder, Options& options);
    // Removes the files "<prefix>-*-*-*.log" in `folder` last modified before now minus the
    // retention. An empty folder does nothing.
    static void pruneLogFiles(const std::string& prefix, const std::string& folder, uint32_t retentionDays,
                              std::chrono::system_clock::time_point now);
    // The whole-name wildcard match used for pruning: "*" stands for any run of characters,
    // everything else matches itself.
    static bool wildcardMatch(std::string_view pattern, std::string_view name);

    // Test seams: the clock that stamps and dates messages, and a return to the state of a fresh
    // process (closing any file; the callback, disabled flag and level reset too).
    void setClockForTest(Clock clock);
    void resetForTest();
    std::string currentFileNameForTest();
    int initCountForTest();

private:
    LogFile();

    // Offers the message to the callback; true when one took it.
    bool invokeLoggingCallback(const char* function, const char* file, int line, vesk_log_level level,
                               const char* format, va_list arguments) __attribute__((format(printf, 6, 0)));
    void writeToLog(vesk_log_level level, const std::string& message);
    void closeFileLocked();
    // Waits until no call of a callback older than `generation` runs on another thread; at once
    // on a thread that is inside a logging callback itself (it would wait for its own call).
    void waitForCallsBefore(uint64_t generation);
    void openFileLocked();

    struct FileCloser {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };

    std::atomic<int32_t> level_{VESK_LOG_LEVEL_WARN};
    std::atomic<bool> disabled_{false};

    Mutex mutex_;
    // No folder until the first initialisation names one: before that, messages that no callback
    // takes are dropped rather than written to whatever the working directory is.
    std::string folder_;
    std::string prefix_ = "vesk";
    std::string fileName_;
    bool rotatePending_ = true;
    int currentDay_ = -1;
    std::unique_ptr<std::FILE, FileCloser> file_;
    vesk_logging_callback callback_ = nullptr;
    void* callbackContext_ = nullptr;
    // Raised whenever the callback is replaced or removed; a call counts under the generation of
    // the callback it copied.
    uint64_t callbackGeneration_ = 0;
    uint32_t retentionDays_ = 3;
    int initCount_ = 0;
    Clock clock_;

    std::mutex callsMutex_;
    std::condition_variable callsEnded_;
    std::map<uint64_t, uint32_t> callsInProgress_;  // guarded by callsMutex_: generation -> calls
};

}  // namespace vesk
