#pragma once

#include <string>

// The framework's confirm dialog. Headless: nobody can answer, so the answer comes from a queue
// that tests fill, or from $VXSTANDIN_ANSWERS ("confirm:1", several separated by commas, used in
// order); with nothing queued the answer is 2, the second button, which is always the choice that
// changes nothing. Each dialog is journaled as "confirm\t<title>\t<detail>\t<first>\t<second>\t<answer>".
// Main thread only.

// 1 when the first button is chosen, 2 for the second.
int VxDialogs_confirm(const std::string& title, const std::string& detail, const std::string& firstButton,
                      const std::string& secondButton, int options);

namespace vx {

class Dialogs {
public:
    static void queueConfirmAnswerForTest(int answer);
    static void resetForTest();
};

}  // namespace vx
