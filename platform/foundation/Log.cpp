/*
 * Builds log lines from a format and text arguments, prefixes each with the local time, process
 * name, process id and thread id, and writes it to stderr. log() formats and prefixes the line
 * before taking the mutex. It holds the mutex only to write and flush one whole line and to copy
 * the capture hook. Only after releasing it does log() call the hook with the unprefixed message.
 * setCaptureForTest replaces the hook under the same mutex.
 */
#include "platform/foundation/Log.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/foundation/ProcessInfo.h"

namespace platform {

namespace {

struct LogState {
    std::mutex mutex;  // guards capture and whole-line writes
    std::function<void(const std::string&)> capture;
};

LogState& logState() {
    // Never destroyed, so logging during exit still finds the mutex.
    static auto* s = new LogState;
    return *s;
}

}  // namespace

std::string Log::format(std::string_view fmt, std::initializer_list<std::string_view> args) {
    std::string out;
    auto next = args.begin();
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        // A '%' as the last character has no letter after it and is copied as it is; an unknown
        // pair such as "%x" is copied too, letter and all.
        if (c == '%' && i + 1 < fmt.size()) {
            char k = fmt[i + 1];
            if (k == '%') {
                out.push_back('%');
                ++i;
                continue;
            }
            // Each placeholder takes one argument in order: format("%d of %@ %%", {"3", "5"})
            // gives "3 of 5 %".
            if (k == '@' || k == 'd' || k == 's' || k == 'u') {
                if (next != args.end()) {
                    out.append(next->data(), next->size());
                    ++next;
                }
                ++i;
                continue;
            }
        }
        out.push_back(c);
    }
    return out;
}

std::string Log::lineFor(std::string_view message) {
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    time_t seconds = tv.tv_sec;
    ::localtime_r(&seconds, &local);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    const auto& info = ProcessInfo::processInfo();
    std::string line = stamp;
    line += ' ';
    line += info.processName();
    // The thread id is the kernel's id from the gettid system call, not a pthread handle.
    line += '[' + std::to_string(info.processIdentifier()) + ':' +
            std::to_string(static_cast<long>(::syscall(SYS_gettid))) + "] ";
    line.append(message.data(), message.size());
    return line;
}

void Log::log(std::string_view fmt, std::initializer_list<std::string_view> args) {
    const std::string message = format(fmt, args);
    const std::string line = lineFor(message) + "\n";
    std::function<void(const std::string&)> capture;
    {
        auto& s = logState();
        std::lock_guard<std::mutex> guard(s.mutex);
        std::fwrite(line.data(), 1, line.size(), stderr);
        // Flushing while still locked puts each line out whole before another thread can write.
        std::fflush(stderr);
        // The hook is copied so it can run after the lock is released, and it may then call log()
        // or setCaptureForTest without deadlocking on the non-recursive mutex.
        capture = s.capture;
    }
    if (capture) {
        capture(message);
    }
}

void Log::setCaptureForTest(std::function<void(const std::string& message)> capture) {
    auto& s = logState();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.capture = std::move(capture);
}

}  // namespace platform
