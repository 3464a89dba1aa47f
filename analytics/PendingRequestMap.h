#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "analytics/VESKContext.h"
#include "vesk/xplat/api/vesk_callbacks.h"

namespace analytics {

// The contexts of the analytics requests in flight, by async token. An entry keeps its context
// alive until the request's final callback removes it (or teardown clears the map).
// Threads: the sending thread adds entries, workers remove them, teardown cancels and clears.
// Locks: mutex_ guards the map only. No engine function is called and no context is destroyed
//   while it is held.
// Lifetime: shared by the client and held weakly by every context, so a context can remove
//   itself as long as the client's teardown has not finished.
class PendingRequestMap {
public:
    PendingRequestMap() = default;
    PendingRequestMap(const PendingRequestMap&) = delete;
    PendingRequestMap& operator=(const PendingRequestMap&) = delete;

    // An empty context is ignored; otherwise inserts or replaces the token's entry.
    void set(unsigned long token, std::shared_ptr<VESKContext> context);
    // The token's context, or an empty pointer.
    std::shared_ptr<VESKContext> get(unsigned long token) const;
    void erase(unsigned long token);
    void clear();
    // veskCancel for every token, in ascending order, results ignored; the entries stay (the
    // cancellation callbacks remove them).
    void cancelAllRequests(const vesk_engine_handle& engine);
    size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<unsigned long, std::shared_ptr<VESKContext>> requests_;  // guarded by mutex_
};

}  // namespace analytics
