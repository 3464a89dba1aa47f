#include "analytics/PendingRequestMap.h"

#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk.h"

namespace analytics {

void PendingRequestMap::set(unsigned long token, std::shared_ptr<VESKContext> context) {
    if (!context) {
        return;
    }
    std::shared_ptr<VESKContext> replaced;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<VESKContext>& slot = requests_[token];
    replaced = std::move(slot);
    slot = std::move(context);
}

std::shared_ptr<VESKContext> PendingRequestMap::get(unsigned long token) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = requests_.find(token);
    return it != requests_.end() ? it->second : nullptr;
}

void PendingRequestMap::erase(unsigned long token) {
    std::shared_ptr<VESKContext> removed;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = requests_.find(token);
    if (it != requests_.end()) {
        removed = std::move(it->second);
        requests_.erase(it);
    }
}

void PendingRequestMap::clear() {
    std::map<unsigned long, std::shared_ptr<VESKContext>> removed;  // destroyed after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    removed.swap(requests_);
}

void PendingRequestMap::cancelAllRequests(const vesk_engine_handle& engine) {
    // The tokens are taken under the lock and cancelled after it: a worker delivering a final
    // callback holds its transfer's locks while it waits for this mutex to remove its entry, and
    // veskCancel may need those locks.
    std::vector<unsigned long> tokens;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tokens.reserve(requests_.size());
        for (const auto& entry : requests_) {
            tokens.push_back(entry.first);
        }
    }
    for (unsigned long token : tokens) {
        veskCancel(engine, token);
    }
}

size_t PendingRequestMap::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

}  // namespace analytics
