#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

class Application;

// What a person would do to a headless run, read from a script: files opened, URLs clicked,
// windows closed, menu commands chosen, quitting. The script is the file named by
// $VXSTANDIN_EVENTS; the command line adds "--standin-open=<path>" (files opened at launch) and
// "--standin-url=<url>" (a URL at launch), which the application never sees among its arguments.
//
// One event per line, words split the way a shell splits them (quotes and backslashes), "#" starts
// a comment:
//   launch-open <path>...        files handed over while the application launches
//   at <seconds> open <path>...  files handed over later (one event for the list)
//   at <seconds> url <text>      a 'GURL' Apple event whose direct object is the text
//   at <seconds> reopen          the dock icon clicked (untitled-file questions to the delegate)
//   at <seconds> close-window    the close button of the front document's first window
//   at <seconds> action <sel>    a menu command by its action (the menu's item for it, else an
//                                item of its own), validated and sent as a chosen menu item is
//   at <seconds> menu <title>... the main menu's item reached through these titles (one per
//                                level, as shown after localisation), chosen by a person
//   at <seconds> lua <code>      Lua code run on the main universe (a stand-in for the scripting
//                                layer acting on its own)
//   at <seconds> quit            Quit from the menu
// Seconds count from the first turn of the event loop, from 0 to kLatestTime; a time outside that
// range ("inf", "nan", or 9223372036, which the run loop's clock cannot hold) makes the line
// unreadable. A line that cannot be read is logged and skipped.
//
// Threads: main thread only.
class EventScript {
public:
    // About 31 years: far beyond any run, and well inside what the run loop's clock can add to now.
    static constexpr double kLatestTime = 1e9;

    struct Event {
        double at = 0;
        std::string kind;
        std::vector<std::string> arguments;
    };
    struct Parsed {
        std::vector<std::string> launchFiles;
        std::vector<Event> events;
        std::vector<std::string> errors;
    };

    // Shell-style words of a line; nullopt for an unterminated quote.
    static std::optional<std::vector<std::string>> words(const std::string& line);
    static Parsed parse(const std::string& text);

    // Reads the script and the stand-in arguments, hands the launch-time files to `application`
    // (delivered while it finishes launching) and schedules the rest on the main run loop.
    static void install(Application& application);
    // Runs one event now.
    static void perform(Application& application, const Event& event);
};

}  // namespace platform
