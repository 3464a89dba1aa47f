#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vesk/xplat/api/vesk_log.h"

namespace vesktest {

// Records every engine log line through the process-wide logging callback for the object's life,
// at the level given (TRACE unless told), and afterwards removes the callback and restores the
// level that was set before. Header-only so that only test binaries that link the engine use it.
//
// Threads: lines arrive on any engine thread; every accessor takes the recorder's own mutex.
class LogRecorder {
public:
    struct Line {
        vesk_log_level level;
        std::string message;
        std::string function;
    };

    explicit LogRecorder(vesk_log_level level = VESK_LOG_LEVEL_TRACE) : savedLevel_(currentLevel()) {
        veskSetLoggingLevel(level);
        veskSetLoggingCallback(&LogRecorder::record, this);
    }
    ~LogRecorder() {
        veskSetLoggingCallback(nullptr, nullptr);
        veskSetLoggingLevel(savedLevel_);
    }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The messages logged at exactly `level`.
    std::vector<std::string> lines(vesk_log_level level) const {
        std::vector<std::string> out;
        for (const Line& line : lines()) {
            if (line.level == level) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    // How many lines carry exactly this message.
    size_t count(const std::string& message) const {
        size_t n = 0;
        for (const Line& line : lines()) {
            n += line.message == message ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string& message) const { return count(message) > 0; }
    // The messages that contain `text`.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> out;
        for (const Line& line : lines()) {
            if (line.message.find(text) != std::string::npos) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    bool anyContains(const std::string& text) const { return !matching(text).empty(); }
    int countLinesContaining(const std::string& text) const { return static_cast<int>(matching(text).size()); }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static vesk_log_level currentLevel() {
        for (int l = VESK_LOG_LEVEL_TRACE; l >= VESK_LOG_LEVEL_ALWAYS; --l) {
            if (veskIsLogLevelEnabled(static_cast<vesk_log_level>(l))) {
                return static_cast<vesk_log_level>(l);
            }
        }
        return VESK_LOG_LEVEL_NONE;
    }
    static void record(vesk_log_level level, const char* message, const char* function, const char*, int,
                       void* context) {
        auto* self = static_cast<LogRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(Line{level, message != nullptr ? message : "", function != nullptr ? function : ""});
    }

    const vesk_log_level savedLevel_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace vesktest
