#pragma once

#include <functional>
#include <string>

#include "platform/appkit/PrintInfo.h"

namespace platform {

class WindowController;

// The page-layout sheet. Headless nobody sees it: beginning the sheet journals
//   "pageLayout\tshown\t<window title>\t<paper>\t<portrait|landscape>"
// and the sheet ends on the next turn of the main run loop with the answer of DialogAnswers kind
// "pagelayout": "ok", "ok:portrait" or "ok:landscape" (OK, with that orientation chosen in the
// print information), "cancel" (and nothing queued) cancels. The end is journaled as
// "pageLayout\tended\t<return code>" before the end function runs with the return code.
//
// Threads: main thread only. The end function must hold what it needs itself (the window or
// document may be gone when it runs).
class PageLayout {
public:
    static constexpr long kCancel = 0;
    static constexpr long kOK = 1;

    // beginSheetWithPrintInfo:modalForWindow:delegate:didEndSelector:contextInfo:, with the
    // delegate and its selector as `didEnd`. `window` may be null (no window to attach to).
    void beginSheetWithPrintInfo(PrintInfo& printInfo, const WindowController* window,
                                 std::function<void(long returnCode)> didEnd);
};

}  // namespace platform
