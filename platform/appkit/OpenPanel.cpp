/*
 * Runs the open panel without showing anything. runModal clears the previous choice, takes the
 * next queued "openpanel" answer, and journals the panel's settings together with the outcome.
 */
#include "platform/appkit/OpenPanel.h"

#include "platform/appkit/DialogAnswers.h"
#include "platform/foundation/Journal.h"

namespace platform {

long OpenPanel::runModal() {
    chosen_.clear();
    long result = kCancel;
    // A plain "ok" chooses the directory the panel shows. "ok:<path>" chooses the text after the
    // prefix. A bare "ok:", any other answer, or no answer leaves kCancel with no paths.
    if (std::optional<std::string> answer = DialogAnswers::next("openpanel")) {
        if (*answer == "ok") {
            result = kOK;
            chosen_.push_back(directory_);
        } else if (answer->rfind("ok:", 0) == 0 && answer->size() > 3) {
            result = kOK;
            chosen_.push_back(answer->substr(3));
        }
    }
    auto yesNo = [](bool b) { return b ? "YES" : "NO"; };
    Journal::record("openPanel",
                    {directory_, title_, prompt_, std::string("files:") + yesNo(canChooseFiles_),
                     std::string("directories:") + yesNo(canChooseDirectories_),
                     std::string("create:") + yesNo(canCreateDirectories_),
                     std::string("multiple:") + yesNo(allowsMultipleSelection_), result == kOK ? "ok" : "cancel"});
    return result;
}

}  // namespace platform
