/*
 * Delivers Apple events to handlers keyed by event class and id, and holds any event that arrives
 * without a handler until one is set. dispatch either journals the event and runs its handler, or
 * appends the event to waiting_. setEventHandler checks waiting_ for events the new handler
 * matches and, if there are any, schedules one main-loop turn that drains them through dispatch.
 * handlers_ and waiting_ are the only state, shared by all methods; resetForTest empties both.
 */
#include "platform/appkit/AppleEventManager.h"

#include "platform/foundation/Journal.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

namespace {

// Rebuilds the four characters from the most significant byte down, so fourCharCode("GURL")
// journals as "GURL" again.
std::string codeText(uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        text.push_back(static_cast<char>((code >> shift) & 0xFF));
    }
    return text;
}

}  // namespace

std::string AppleEventDescriptor::stringValueForParameter(uint32_t keyword) const {
    auto it = parameters.find(keyword);
    return it == parameters.end() ? std::string() : it->second;
}

AppleEventManager& AppleEventManager::sharedAppleEventManager() {
    static auto* manager = new AppleEventManager;  // never destroyed: events may come during exit
    return *manager;
}

void AppleEventManager::setEventHandler(uint32_t eventClass, uint32_t eventID, Handler handler) {
    handlers_[{eventClass, eventID}] = std::move(handler);
    bool anyWaiting = false;
    for (const auto& e : waiting_) {
        anyWaiting = anyWaiting || (e.eventClass == eventClass && e.eventID == eventID);
    }
    if (anyWaiting) {
        // Delivery waits for the next loop turn and re-scans waiting_ then; if the handler was
        // removed by that time, dispatch puts the events back into waiting_.
        RunLoop::main().perform([this, eventClass, eventID] {
            std::vector<AppleEventDescriptor> deliver;
            std::vector<AppleEventDescriptor> keep;
            for (auto& e : waiting_) {
                (e.eventClass == eventClass && e.eventID == eventID ? deliver : keep).push_back(std::move(e));
            }
            // waiting_ is replaced before any delivery, so an event a handler dispatches without a
            // handler lands in the new list rather than the one being split.
            waiting_ = std::move(keep);
            for (const auto& e : deliver) {
                dispatch(e);
            }
        });
    }
}

void AppleEventManager::removeEventHandler(uint32_t eventClass, uint32_t eventID) {
    handlers_.erase({eventClass, eventID});
}

void AppleEventManager::dispatch(const AppleEventDescriptor& event) {
    auto it = handlers_.find({event.eventClass, event.eventID});
    if (it == handlers_.end()) {
        waiting_.push_back(event);
        return;
    }
    Journal::record("appleEvent", {codeText(event.eventClass), codeText(event.eventID),
                                   event.stringValueForParameter(keyDirectObject)});
    Handler handler = it->second;  // a handler may replace itself while it runs
    // Each delivery gets a fresh reply, and nothing reads it after the handler returns.
    AppleEventDescriptor reply;
    handler(event, reply);
}

void AppleEventManager::resetForTest() {
    handlers_.clear();
    waiting_.clear();
}

}  // namespace platform
