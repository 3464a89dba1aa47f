#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "analytics/IAnalyticsInstance.h"

namespace analytics {

// The analytics instance: adds the default parameters to every event, keeps events in a bounded
// in-memory cache while they cannot be sent (not initialised, no user, network unavailable),
// sends the cache in batches once they can be, and reports how many events the bound dropped.
//
// Threads: any thread may call any operation.
// Locks, in the order they may be taken: initMutex_ (the whole of init), sendMutex_ (the whole of
//   a cache drain), then cacheMutex_ or paramsMutex_ (never both), then clientMutex_ (shared while
//   the client sends, exclusive to replace it or change its parameters), then stateMutex_ (the
//   user id, the parameters and the identifier provider; nothing is called under it). The user id
//   and its default parameter change together, under paramsMutex_ and then stateMutex_.
// Callbacks: the logger and the identifier provider are never called with cacheMutex_,
//   paramsMutex_ or stateMutex_ held. A drain calls both while it holds sendMutex_ (the client
//   also logs while clientMutex_ is held shared), because drains must not interleave; so neither
//   may start a drain (init, registerUserDetails, updateNetworkAvailability(true)) when called
//   from one.
// Lifetime: the instance owns its client; the caller must have stopped calling before destroying
//   the instance. Events still cached then are lost.
class BasicAnalyticsInstance : public IAnalyticsInstance {
public:
    static constexpr uint64_t kDefaultMaxCacheSize = 100;
    // Free-text fields longer than this are cut.
    static constexpr std::size_t kMaxDescriptionBytes = 1024;

    BasicAnalyticsInstance();
    ~BasicAnalyticsInstance() override;
    BasicAnalyticsInstance(const BasicAnalyticsInstance&) = delete;
    BasicAnalyticsInstance& operator=(const BasicAnalyticsInstance&) = delete;

    int init(const InitParams& params) override;
    int sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) override;
    int sendEvents(const std::string& subcategory, const std::string& subtype, EventMap&& event) override;
    bool setParams(const EventMap& params) override;
    bool addParam(const std::string& key, const std::string& value) override;
    bool hasParam(const std::string& key) override;
    std::string getValue(const std::string& key) override;
    bool registerUserDetails(const std::string& userId) override;
    bool unregisterUserDetails() override;
    void updateNetworkAvailability(bool available) override;
    void setGuidProvider(GuidProvider provider) override;
    bool setLogger(std::shared_ptr<AnalyticsLogger> logger) override;
    void resetLogger() override;
    void resetAnalyticsClient(std::unique_ptr<IAnalyticsClient> client) override;
    void setMaxCacheSize(uint64_t size) override;
    IAnalyticsClient* getIAnalyticsClient() override;

    bool deleteParam(const std::string& key);
    // With batching off the cache is sent one event per request and no count event follows.
    void shouldBatchEvents(bool batch);

private:
    // Sends or caches one event. dropWeight is what the dropped count grows by when the cache is
    // full: 1 for an event, the drops it reports for the count event (so they are reported again
    // by the next one instead of being lost with it).
    int submitEvent(const std::string& subcategory, const std::string& subtype, EventMap event, uint64_t dropWeight);
    // `userId` is the registered user as the event's defaults were taken (addDefaultParams).
    bool mustCache(const EventMap& event, const std::string& userId) const;
    void cacheEvent(const std::string& subcategory, const std::string& subtype, EventMap&& event, uint64_t dropWeight);
    // Sends one event that may be sent now; 0 when it lacks its identifiers or there is no client.
    int sendOne(const std::string& subcategory, const std::string& subtype, EventMap& event);
    // Adds the defaults the event lacks and answers the registered user id, both read at one
    // moment: registering and unregistering change the id and its default together.
    std::string addDefaultParams(EventMap& event) const;
    void validateAndReform(EventMap& event) const;
    bool canSendCache() const;
    void sendCacheEvents();
    bool sendBatch(EventList& events);
    std::string userId() const;

    // The order of these mutexes is the order above; see the class comment.
    std::mutex initMutex_;
    std::mutex sendMutex_;
    mutable std::mutex cacheMutex_;
    mutable std::mutex paramsMutex_;
    mutable std::shared_mutex clientMutex_;
    mutable std::mutex stateMutex_;

    EventMap defaultParams_;  // guarded by paramsMutex_

    std::deque<QueuedEvent> cache_;                 // guarded by cacheMutex_; oldest first
    uint64_t maxCacheSize_ = kDefaultMaxCacheSize;  // guarded by cacheMutex_
    uint64_t droppedCount_ = 0;                     // guarded by cacheMutex_

    std::unique_ptr<IAnalyticsClient> client_;  // guarded by clientMutex_

    InitParams initParams_;      // guarded by stateMutex_; its userId is the registered user
    GuidProvider guidProvider_;  // guarded by stateMutex_; called on a copy, outside the lock

    std::atomic<bool> initialised_{false};
    std::atomic<bool> networkAvailable_{true};
    std::atomic<bool> batching_{true};
};

}  // namespace analytics
