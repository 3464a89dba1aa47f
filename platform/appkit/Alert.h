#pragma once

#include <string>
#include <vector>

namespace platform {

// A modal alert: a message, an informative text and buttons. Headless nobody sees it; runModal
// journals it as "alert\tmodal\t<message>\t<informative text>\t<buttons...>\t<answer>" and answers
// from DialogAnswers kind "alert" (the number of the button chosen, 1 for the first), or with the
// first button when nothing is queued.
//
// Threads: main thread only.
class Alert {
public:
    static constexpr long kFirstButtonReturn = 1000;

    void setMessageText(std::string text) { messageText_ = std::move(text); }
    void setInformativeText(std::string text) { informativeText_ = std::move(text); }
    void addButtonWithTitle(std::string title) { buttons_.push_back(std::move(title)); }

    const std::string& messageText() const { return messageText_; }
    const std::string& informativeText() const { return informativeText_; }
    const std::vector<std::string>& buttons() const { return buttons_; }

    // kFirstButtonReturn + the index of the button chosen. An alert without buttons has the
    // platform's one "OK" button.
    long runModal();

private:
    std::string messageText_;
    std::string informativeText_;
    std::vector<std::string> buttons_;
};

}  // namespace platform
