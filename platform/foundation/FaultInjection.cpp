/*
 * Keeps a process-wide table of armed faults, keyed by operation name and filled from the
 * environment and by tests, which platform calls consult before doing their work. All three entry
 * points take one mutex. armForTest and check load the environment list before touching the table,
 * so the list is read at most once, and a later arming replaces an environment entry for the same
 * name. check() looks the operation up and counts down a limited fault. It then either reports
 * failure or throws an ErrorException, which it builds after the lock is released.
 */
#include "platform/foundation/FaultInjection.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/foundation/Error.h"
#include "platform/foundation/ErrorException.h"

namespace platform {

namespace {

struct Armed {
    FaultInjection::Kind kind;
    int remaining;  // < 0: without end
};

struct State {
    std::mutex mutex;
    bool environmentRead = false;
    // The transparent comparator lets check() look an operation up by string_view without building
    // a string.
    std::map<std::string, Armed, std::less<>> armed;
};

State& state() {
    // Allocated and never freed, so calls made while the process exits still find the table and
    // its mutex.
    static auto* s = new State;
    return *s;
}

void readEnvironmentLocked(State& s) {
    if (s.environmentRead) {
        return;
    }
    s.environmentRead = true;
    const char* faults = std::getenv("VXSTANDIN_FAULTS");
    if (faults == nullptr) {
        return;
    }
    std::string all(faults);
    size_t start = 0;
    // Each pass takes one comma-separated item: "a=fail,,b=raise" arms a and b and skips the empty
    // item, and an item without '=' or with another kind is ignored.
    while (start <= all.size()) {
        size_t comma = all.find(',', start);
        std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
            std::string kind = item.substr(eq + 1);
            if (kind == "raise" || kind == "fail") {
                // A later item for the same operation replaces an earlier one; faults from the
                // environment never run out.
                s.armed[item.substr(0, eq)] =
                    Armed{kind == "raise" ? FaultInjection::Kind::Raise : FaultInjection::Kind::Fail, -1};
            }
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
}

}  // namespace

void FaultInjection::armForTest(const std::string& operation, Kind kind, int times) {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    readEnvironmentLocked(s);
    s.armed[operation] = Armed{kind, times};
}

void FaultInjection::clearForTest() {
    auto& s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    // Marking the environment as read keeps a later check() from arming again what the test has
    // just cleared.
    s.environmentRead = true;
    s.armed.clear();
}

bool FaultInjection::check(std::string_view operation, const std::string& path) {
    Kind kind;
    {
        auto& s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        readEnvironmentLocked(s);
        auto it = s.armed.find(operation);
        if (it == s.armed.end()) {
            return false;
        }
        kind = it->second.kind;
        // Only a positive count runs down: armed with 3, the third matching call still takes the
        // fault and then erases the entry.
        if (it->second.remaining > 0 && --it->second.remaining == 0) {
            s.armed.erase(it);
        }
    }
    // The lock is already released here, so the error is built and thrown without holding the
    // mutex.
    if (kind == Kind::Fail) {
        return true;
    }
    std::map<std::string, std::string> info{
        {kLocalizedDescriptionKey, "The operation " + std::string(operation) + " could not be completed."}};
    if (!path.empty()) {
        info[kFilePathErrorKey] = path;
    }
    throw ErrorException(Error(kCocoaErrorDomain, 256, std::move(info)));
}

}  // namespace platform
