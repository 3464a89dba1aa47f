/*
 * Hands modal dialogs their answers per kind. Two queues exist: the test queue, filled by
 * queueForTest, and the environment queue, filled once from $VXSTANDIN_ANSWERS on the first call
 * to next. next always drains the test queue for a kind before the environment queue. resetForTest
 * replaces both, so the variable is read again.
 */
#include "platform/appkit/DialogAnswers.h"

#include <cstdlib>
#include <deque>
#include <map>
#include <sstream>

namespace platform {

namespace {

struct Queues {
    bool environmentRead = false;
    std::map<std::string, std::deque<std::string>, std::less<>> tests;
    std::map<std::string, std::deque<std::string>, std::less<>> environment;
};

Queues& queues() {
    // Allocated once and never deleted, so the queues stay usable even from code that runs during
    // static destruction.
    static auto* q = new Queues;
    return *q;
}

void readEnvironmentOnce() {
    Queues& q = queues();
    if (q.environmentRead) {
        return;
    }
    // Set before the variable is read, so an unset variable is not looked up again until
    // resetForTest.
    q.environmentRead = true;
    const char* env = std::getenv("VXSTANDIN_ANSWERS");
    if (env == nullptr) {
        return;
    }
    std::stringstream items(env);
    std::string item;
    while (std::getline(items, item, ',')) {
        const size_t colon = item.find(':');
        // Items with no colon ("alert") or an empty kind (":ok") are skipped; "alert:" queues an
        // empty answer.
        if (colon != std::string::npos && colon > 0) {
            q.environment[item.substr(0, colon)].push_back(item.substr(colon + 1));
        }
    }
}

std::optional<std::string> take(std::map<std::string, std::deque<std::string>, std::less<>>& from,
                                std::string_view kind) {
    // std::less<> lets the string_view kind be looked up without building a string; an emptied
    // queue stays in the map and answers nullopt.
    auto it = from.find(kind);
    if (it == from.end() || it->second.empty()) {
        return std::nullopt;
    }
    std::string answer = std::move(it->second.front());
    it->second.pop_front();
    return answer;
}

}  // namespace

std::optional<std::string> DialogAnswers::next(std::string_view kind) {
    readEnvironmentOnce();
    if (auto answer = take(queues().tests, kind)) {
        return answer;
    }
    return take(queues().environment, kind);
}

void DialogAnswers::queueForTest(const std::string& kind, const std::string& answer) {
    queues().tests[kind].push_back(answer);
}

void DialogAnswers::resetForTest() { queues() = Queues{}; }

}  // namespace platform
