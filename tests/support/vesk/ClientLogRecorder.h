#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "vesk/xplat/api/vesk_log.h"

namespace vesktest {

// Records every engine log line through the process-wide logging callback for the life of the
// object, at the level given (WARN unless told), and restores the WARN level afterwards.
class ClientLogRecorder {
public:
    struct Line {
        vesk_log_level level;
        std::string message;
        std::string function;
    };

    explicit ClientLogRecorder(vesk_log_level level = VESK_LOG_LEVEL_WARN) {
        veskSetLoggingLevel(level);
        veskSetLoggingCallback(&ClientLogRecorder::receive, this);
    }
    ~ClientLogRecorder() {
        veskSetLoggingCallback(nullptr, nullptr);
        veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    }
    ClientLogRecorder(const ClientLogRecorder&) = delete;
    ClientLogRecorder& operator=(const ClientLogRecorder&) = delete;

    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // How many lines carry exactly this message.
    size_t count(const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (const Line& line : lines_) {
            n += line.message == message ? 1 : 0;
        }
        return n;
    }
    bool contains(const std::string& message) { return count(message) > 0; }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }

private:
    static void receive(vesk_log_level level, const char* message, const char* function, const char*, int,
                        void* context) {
        auto* self = static_cast<ClientLogRecorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(Line{level, message != nullptr ? message : "", function != nullptr ? function : ""});
    }

    std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace vesktest
