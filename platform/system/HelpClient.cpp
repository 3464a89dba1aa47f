/*
 * Models the help client's two calls. Each builds a Call holding its texts, its flags, whether a
 * completion was given and the result a test set. finish then journals the call, appends it to the
 * shared state and runs the completion with that result. resetForTest replaces the whole state,
 * clearing both the calls and the two result codes.
 */
#include "platform/system/HelpClient.h"

#include "platform/foundation/Journal.h"

namespace {

struct HelpClientState {
    std::vector<platform::HelpClient::Call> calls;
    int displayPageResult = 0;
    int initializeResult = 0;
};

HelpClientState& state() {
    static auto* s = new HelpClientState;
    return *s;
}

// A null pointer becomes empty text, so a call without a page id is still recorded and journaled.
std::string text(const char* value) { return value != nullptr ? value : ""; }

int finish(platform::HelpClient::Call call, const OrvexHelpClientCompletion& completion) {
    std::vector<std::string> fields = call.arguments;
    if (call.function == "InitializeOrvexHelpClient") {
        // Flags go between the second and third texts: texts a, b, c with flags 4 journal as a, b,
        // 4, c, then the result.
        fields.insert(fields.begin() + 2, std::to_string(call.flags));
    }
    fields.push_back(std::to_string(call.result));
    platform::Journal::recordFields(call.function, fields);
    // The result is read before the move, because the call is moved into the list on the next
    // line.
    const int result = call.result;
    state().calls.push_back(std::move(call));
    if (completion) {
        completion(result);
    }
    return result;
}

}  // namespace

int DisplayOrvexHelpClientPage(const char* pageId, OrvexHelpClientCompletion completion) {
    platform::HelpClient::Call call{
        "DisplayOrvexHelpClientPage", {text(pageId)}, 0, static_cast<bool>(completion), state().displayPageResult};
    return finish(std::move(call), completion);
}

int InitializeOrvexHelpClient(const char* first, const char* second, OrvexHelpClientCompletion completion, int flags,
                              const char* third) {
    platform::HelpClient::Call call{"InitializeOrvexHelpClient",
                                    {text(first), text(second), text(third)},
                                    flags,
                                    static_cast<bool>(completion),
                                    state().initializeResult};
    return finish(std::move(call), completion);
}

namespace platform {

std::vector<HelpClient::Call> HelpClient::callsForTest() { return state().calls; }

void HelpClient::setDisplayPageResultForTest(int result) { state().displayPageResult = result; }

void HelpClient::setInitializeResultForTest(int result) { state().initializeResult = result; }

void HelpClient::resetForTest() { state() = HelpClientState{}; }

}  // namespace platform
