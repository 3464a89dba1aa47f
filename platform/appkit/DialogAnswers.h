#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Headless answers to modal dialogs (alerts, open panels, the page-layout sheet): nobody can click,
// so each dialog takes the next answer queued for its kind, or its own default when none is.
//
// Answers come from a test's queue first, then from $VXSTANDIN_ANSWERS, read once: items
// "<kind>:<answer>" separated by commas, used in order per kind ("alert:1,openpanel:ok,
// pagelayout:cancel"). The answer is the text after the first colon and may hold more colons.
// The framework's confirmation dialog takes its answers here too, as kind "confirm".
//
// Threads: main thread only.
class DialogAnswers {
public:
    // The next answer for `kind`, taken off its queue.
    static std::optional<std::string> next(std::string_view kind);
    static void queueForTest(const std::string& kind, const std::string& answer);
    // Forgets every queued answer; the environment is read again at the next question.
    static void resetForTest();
};

}  // namespace platform
