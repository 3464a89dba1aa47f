#include "platform/vxui/VxDialogs.h"

#include <optional>

#include "platform/appkit/DialogAnswers.h"
#include "platform/foundation/Journal.h"

namespace {

// The next "confirm" answer queued for the headless run: 1 or 2; anything else is skipped.
std::optional<int> nextConfirmAnswer() {
    while (auto answer = platform::DialogAnswers::next("confirm")) {
        if (*answer == "1") return 1;
        if (*answer == "2") return 2;
    }
    return std::nullopt;
}

}  // namespace

int VxDialogs_confirm(const std::string& title, const std::string& detail, const std::string& firstButton,
                      const std::string& secondButton, int options) {
    const int answer = nextConfirmAnswer().value_or(2);
    platform::Journal::record("confirm", {title, detail, firstButton, secondButton, std::to_string(answer)});
    return answer;
}

namespace vx {

void Dialogs::queueConfirmAnswerForTest(int answer) {
    platform::DialogAnswers::queueForTest("confirm", answer == 1 ? "1" : "2");
}

void Dialogs::resetForTest() {
    // Fresh: $VXSTANDIN_ANSWERS is read again at the next dialog.
    platform::DialogAnswers::resetForTest();
}

}  // namespace vx
