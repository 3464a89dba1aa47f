#include "platform/appkit/Alert.h"

#include <cstdlib>

#include "platform/appkit/DialogAnswers.h"
#include "platform/foundation/Journal.h"

namespace platform {

long Alert::runModal() {
    if (buttons_.empty()) {
        buttons_.push_back("OK");
    }
    long chosen = 1;
    if (std::optional<std::string> answer = DialogAnswers::next("alert")) {
        char* end = nullptr;
        const long n = std::strtol(answer->c_str(), &end, 10);
        // An answer naming no button of this alert is the first button, as a click on the default.
        if (end != answer->c_str() && *end == '\0' && n >= 1 && n <= static_cast<long>(buttons_.size())) {
            chosen = n;
        }
    }
    std::vector<std::string> fields{"modal", messageText_, informativeText_};
    fields.insert(fields.end(), buttons_.begin(), buttons_.end());
    fields.push_back(std::to_string(chosen));
    Journal::recordFields("alert", fields);
    return kFirstButtonReturn + chosen - 1;
}

}  // namespace platform
