#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vesk/xplat/api/vesk_log.h"

namespace testsupport {

// Records every engine log message for the object's life through the process-wide logging
// callback, at the level given (TRACE unless told), and restores the level and removes the
// callback afterwards. Header-only so that only test binaries that link the engine use it.
class VeskLogRecorder {
public:
    struct Line {
        vesk_log_level level;
        std::string message;
        std::string function;  // the function that logged it
    };

    explicit VeskLogRecorder(vesk_log_level level = VESK_LOG_LEVEL_TRACE) : savedLevel_(currentLevel()) {
        veskSetLoggingLevel(level);
        veskSetLoggingCallback(&VeskLogRecorder::record, this);
    }
    ~VeskLogRecorder() {
        veskSetLoggingCallback(nullptr, nullptr);
        veskSetLoggingLevel(savedLevel_);
    }
    VeskLogRecorder(const VeskLogRecorder&) = delete;
    VeskLogRecorder& operator=(const VeskLogRecorder&) = delete;

    std::vector<Line> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The messages that contain `text`.
    std::vector<std::string> matching(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            if (line.message.find(text) != std::string::npos) {
                out.push_back(line.message);
            }
        }
        return out;
    }
    // Whether any message at all contains `text`.
    bool anyContains(const std::string& text) const { return !matching(text).empty(); }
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
        auto* self = static_cast<VeskLogRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, message != nullptr ? message : "", function != nullptr ? function : ""});
    }

    vesk_log_level savedLevel_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace testsupport
