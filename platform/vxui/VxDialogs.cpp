#include "platform/vxui/VxDialogs.h"

#include <cstdlib>
#include <deque>
#include <sstream>

#include "platform/foundation/Journal.h"

namespace {

struct DialogState {
    bool environmentRead = false;
    std::deque<int> answers;
};

DialogState& state() {
    static DialogState s;
    return s;
}

// Reads "confirm:<n>" items of $VXSTANDIN_ANSWERS once; other kinds belong to other dialogs and
// malformed items are ignored.
void readEnvironmentOnce() {
    DialogState& s = state();
    if (s.environmentRead) {
        return;
    }
    s.environmentRead = true;
    const char* env = std::getenv("VXSTANDIN_ANSWERS");
    if (env == nullptr) {
        return;
    }
    std::stringstream items(env);
    std::string item;
    while (std::getline(items, item, ',')) {
        if (item == "confirm:1") {
            s.answers.push_back(1);
        } else if (item == "confirm:2") {
            s.answers.push_back(2);
        }
    }
}

}  // namespace

int VxDialogs_confirm(const std::string& title, const std::string& detail, const std::string& firstButton,
                      const std::string& secondButton, int options) {
    readEnvironmentOnce();
    int answer = 2;
    if (!state().answers.empty()) {
        answer = state().answers.front();
        state().answers.pop_front();
    }
    platform::Journal::record("confirm", {title, detail, firstButton, secondButton, std::to_string(answer)});
    return answer;
}

namespace vx {

void Dialogs::queueConfirmAnswerForTest(int answer) {
    readEnvironmentOnce();
    state().answers.push_back(answer == 1 ? 1 : 2);
}

void Dialogs::resetForTest() {
    // Fresh: $VXSTANDIN_ANSWERS is read again at the next dialog.
    state() = DialogState{};
}

}  // namespace vx
