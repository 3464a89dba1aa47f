#pragma once

#include <functional>
#include <string>
#include <vector>

// The help-viewer framework's client calls. Linux has no help viewer of the application's maker, so
// this is a model: it opens nothing (no help application, no browser), records each call and
// answers the result code set for it (0, success, unless a test set another; any integer may be
// set, codes outside the framework's tables too). The journal lines:
//   "DisplayOrvexHelpClientPage\t<page id>\t<result>"
//   "InitializeOrvexHelpClient\t<first>\t<second>\t<flags>\t<third>\t<result>"
// The completion callback is called with the result when it has a target, as the framework would
// once it is done. Main thread only.

using OrvexHelpClientCompletion = std::function<void(int result)>;

int DisplayOrvexHelpClientPage(const char* pageId, OrvexHelpClientCompletion completion);
int InitializeOrvexHelpClient(const char* first, const char* second, OrvexHelpClientCompletion completion, int flags,
                              const char* third);

namespace platform {

class HelpClient {
public:
    struct Call {
        std::string function;                // "DisplayOrvexHelpClientPage" or "InitializeOrvexHelpClient"
        std::vector<std::string> arguments;  // the texts, in the order given
        int flags = 0;                       // InitializeOrvexHelpClient's integer argument
        bool completionHasTarget = false;
        int result = 0;
    };

    static std::vector<Call> callsForTest();
    // The codes the next calls answer.
    static void setDisplayPageResultForTest(int result);
    static void setInitializeResultForTest(int result);
    static void resetForTest();
};

}  // namespace platform
