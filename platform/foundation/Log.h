#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace platform {

// The platform's log: one line per message on stderr,
//   "<yyyy-mm-dd hh:mm:ss.mmm> <process>[<pid>:<tid>] <message>"
// in local time, the way the platform's log call prints.
//
// log() takes a format with the platform's placeholders, filled in order from `args`: "%@", "%d",
// "%s" and "%u" each take the next argument as text, "%%" is a percent sign. Missing arguments
// leave an empty text, surplus ones are ignored; the arguments are never read as formats, so a
// path or a URL with percent signs in it is printed as it is.
//
// Threads: any thread; lines are never interleaved. The capture hook runs outside every lock.
class Log {
public:
    static void log(std::string_view format, std::initializer_list<std::string_view> args = {});

    static std::string format(std::string_view format, std::initializer_list<std::string_view> args);
    // The full line for a message (without the line break).
    static std::string lineFor(std::string_view message);

    // Every message (without the prefix) also goes to `capture`; an empty function removes it.
    static void setCaptureForTest(std::function<void(const std::string& message)> capture);
};

}  // namespace platform
