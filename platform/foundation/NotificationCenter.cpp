#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
    // Never destroyed: observers may still be removed by objects torn down during exit.
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, const void* sender,
                                                          Observer observer) {
    const Token token = nextToken_++;
    observers_.push_back(Entry{token, name, sender, std::move(observer)});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [token](const Entry& e) { return e.token == token; }),
                     observers_.end());
}

bool NotificationCenter::isRegistered(Token token) const {
    return std::any_of(observers_.begin(), observers_.end(), [token](const Entry& e) { return e.token == token; });
}

void NotificationCenter::post(const std::string& name, const void* sender) {
    // Observers may add and remove observers while they run: deliver to those registered when the
    // post began, each only while it is still registered. The functions are copied, so one that
    // removes itself does not destroy the code that is running.
    std::vector<std::pair<Token, Observer>> matching;
    for (const Entry& e : observers_) {
        if (e.name == name && (e.sender == nullptr || e.sender == sender)) {
            matching.emplace_back(e.token, e.observer);
        }
    }
    const Notification notification{name, sender};
    for (const auto& [token, observer] : matching) {
        if (isRegistered(token) && observer) {
            observer(notification);
        }
    }
}

}  // namespace platform
