/*
 * Shows the page-layout sheet without a screen. The answer is taken and applied to the print
 * information at once. The end function runs later from the main run loop, so callers see the
 * sheet end asynchronously.
 */
#include "platform/appkit/PageLayout.h"

#include "platform/appkit/DialogAnswers.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

namespace {

const char* orientationName(PrintInfo::Orientation o) {
    return o == PrintInfo::Orientation::Landscape ? "landscape" : "portrait";
}

}  // namespace

void PageLayout::beginSheetWithPrintInfo(PrintInfo& printInfo, const WindowController* window,
                                         std::function<void(long returnCode)> didEnd) {
    Journal::record("pageLayout", {"shown", window != nullptr ? window->windowTitle() : std::string(),
                                   printInfo.paperName, orientationName(printInfo.orientation)});
    // The sheet is answered now, as the person would answer it, and ends on the next turn.
    long returnCode = kCancel;
    std::optional<std::string> answer = DialogAnswers::next("pagelayout");
    // Any other answer, or none, cancels and leaves the orientation untouched. A plain "ok" keeps
    // whatever orientation the print information already had.
    if (answer && (*answer == "ok" || *answer == "ok:portrait" || *answer == "ok:landscape")) {
        returnCode = kOK;
        if (*answer == "ok:portrait") {
            printInfo.orientation = PrintInfo::Orientation::Portrait;
        } else if (*answer == "ok:landscape") {
            printInfo.orientation = PrintInfo::Orientation::Landscape;
        }
    }
    // The return code and end function are captured by value, so the closure does not depend on
    // the caller's window or document still existing when it runs.
    RunLoop::main().perform([returnCode, didEnd = std::move(didEnd)] {
        Journal::record("pageLayout", {"ended", std::to_string(returnCode)});
        if (didEnd) {
            didEnd(returnCode);
        }
    });
}

}  // namespace platform
