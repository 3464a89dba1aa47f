/*
 * Holds the client-side analytics state: user and init parameters, default fields merged into
 * every event, an event cache, and the IAnalyticsClient that sends. submitEvent sends an event at
 * once when the instance is initialised, the network is up and a user is known; otherwise it
 * caches the event up to maxCacheSize_ and counts drops. init, registerUserDetails and
 * updateNetworkAvailability(true) each call sendCacheEvents, which drains the cache as one batch
 * or by resubmitting each event. Separate mutexes guard init, parameters, user state, cache,
 * draining and client, and paramsMutex_ is always taken before stateMutex_ where both are needed.
 */
#include "analytics/BasicAnalyticsInstance.h"

#include <iterator>
#include <utility>

#include "analytics/AnalyticsUtils.h"
#include "analytics/IngestClient.h"
#include "analytics/LogManager.h"

namespace analytics {

namespace {

constexpr const char* kGuidKey = "event.guid";
constexpr const char* kUserGuidKey = "event.user_guid";
constexpr const char* kActionKey = "content.action";
constexpr const char* kErrorDescriptionKey = "event.error_desc";

constexpr const char* kCountSubcategory = "Cached Events";
constexpr const char* kCountSubtype = "buffer-count";

// The instance whose cache this thread is draining, if any. An event cached from inside a drain
// (the count event, or a cached event sent one by one) must not start a drain of its own: the
// drain holds the send mutex, and whatever makes sending possible again starts the next one.
thread_local const BasicAnalyticsInstance* tDrainingInstance = nullptr;

class DrainMark {
public:
    // Saves the outer mark and restores it on destruction, so the mark is cleared on every return
    // from a drain, early returns included.
    explicit DrainMark(const BasicAnalyticsInstance* instance) : previous_(tDrainingInstance) {
        tDrainingInstance = instance;
    }
    ~DrainMark() { tDrainingInstance = previous_; }
    DrainMark(const DrainMark&) = delete;
    DrainMark& operator=(const DrainMark&) = delete;

private:
    const BasicAnalyticsInstance* previous_;
};

// event.count carries sentCount, the number of events drained, and content.size carries
// droppedCount.
EventMap countEvent(uint64_t sentCount, uint64_t droppedCount) {
    return EventMap{
        {"event.workflow", "ZELM Analytics"},
        {"event.count", std::to_string(sentCount)},
        {"content.size", std::to_string(droppedCount)},
        {"event.type", "info"},
        {"event.offline", "true"},
    };
}

bool hasIdentifiers(const EventMap& event) { return event.count(kGuidKey) != 0 && event.count(kUserGuidKey) != 0; }

}  // namespace

BasicAnalyticsInstance::BasicAnalyticsInstance() = default;

BasicAnalyticsInstance::~BasicAnalyticsInstance() = default;

// Returns 1 when there is no user id (neither given nor kept from before) or no app name. Returns
// 3 when already initialised, after passing the new parameters to an existing client. Returns 0
// after a first successful initialisation. initMutex_ serialises whole calls.
int BasicAnalyticsInstance::init(const InitParams& params) {
    std::lock_guard<std::mutex> initLock(initMutex_);
    std::string previousUser;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        previousUser = initParams_.userId;
        initParams_ = params;
    }
    bool refused = false;
    if (!params.userId.empty()) {
        registerUserDetails(params.userId);
    } else if (previousUser.empty()) {
        refused = true;
    } else {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // An init without a user keeps the user registered earlier instead of clearing it.
        initParams_.userId = previousUser;
    }
    if (params.appName.empty()) {
        refused = true;
    }
    if (refused) {
        return 1;
    }

    if (initialised_.load()) {
        bool updated = false;
        {
            std::unique_lock<std::shared_mutex> lock(clientMutex_);
            if (client_) {
                client_->updateParams(params);
                updated = true;
            }
        }
        if (updated) {
            LogManager::log(kLogLevelDebug, "Library already initialized, updating init parameters.");
        }
        return 3;
    }

    bool hasClient = false;
    {
        std::shared_lock<std::shared_mutex> lock(clientMutex_);
        hasClient = client_ != nullptr;
    }
    if (!hasClient) {
        InitParams copy;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            copy = initParams_;
        }
        // Made outside the client lock: the first one starts the shared transfer engine.
        std::unique_ptr<IAnalyticsClient> made = IngestClient::createInstance(std::move(copy));
        std::unique_lock<std::shared_mutex> lock(clientMutex_);
        if (!client_) {
            client_ = std::move(made);
        }
        // One set by resetAnalyticsClient meanwhile wins; ours goes when `made` does, after the
        // lock (it is declared before it).
    }

    const std::string platform = AnalyticsUtils::getPlatformOSString();
    const std::string osVersion = AnalyticsUtils::getPlatformOSVersion();
    const std::string device = AnalyticsUtils::getDeviceModel();
    {
        std::lock_guard<std::mutex> lock(paramsMutex_);
        // try_emplace keeps values already present, so fields set earlier, for example through
        // setParams, are not overwritten.
        defaultParams_.try_emplace("source.name", params.appName);
        defaultParams_.try_emplace("env.com.name", params.appName);
        defaultParams_.try_emplace("source.platform", platform);
        defaultParams_.try_emplace("source.os_version", osVersion);
        if (!device.empty()) {
            defaultParams_.try_emplace("source.device", device);
        }
    }
    // Set only after the defaults are in place, so no event sent directly lacks them; the drain
    // that follows sends what was cached before.
    initialised_.store(true);
    sendCacheEvents();
    LogManager::log(kLogLevelInfo, "Analytics Library Initialized successfully for app" + params.appName);
    return 0;
}

int BasicAnalyticsInstance::sendEvents(const std::string& subcategory, const std::string& subtype,
                                       const EventMap& event) {
    return submitEvent(subcategory, subtype, event, 1);
}

int BasicAnalyticsInstance::sendEvents(const std::string& subcategory, const std::string& subtype, EventMap&& event) {
    return submitEvent(subcategory, subtype, std::move(event), 1);
}

int BasicAnalyticsInstance::submitEvent(const std::string& subcategory, const std::string& subtype, EventMap event,
                                        uint64_t dropWeight) {
    if (!isAnalyticsEnabled()) {
        return 0;
    }
    const std::string user = addDefaultParams(event);
    // With a user known, either registered or given by the event's own event.user_guid field, the
    // event goes straight to the client.
    if (!mustCache(event, user)) {
        return sendOne(subcategory, subtype, event);
    }
    LogManager::log(kLogLevelWarning,
                    "Analytics Library is not initialized or user is not registered or network is "
                    "not available.");
    cacheEvent(subcategory, subtype, std::move(event), dropWeight);
    // Sending may have become possible between the decision and the append, after the drain that
    // it started had already emptied the cache; this event must not wait for the next trigger.
    if (tDrainingInstance != this && canSendCache()) {
        sendCacheEvents();
    }
    return 0;
}

bool BasicAnalyticsInstance::mustCache(const EventMap& event, const std::string& userId) const {
    if (!initialised_.load() || !networkAvailable_.load()) {
        return true;
    }
    return userId.empty() && event.count(kUserGuidKey) == 0;
}

void BasicAnalyticsInstance::cacheEvent(const std::string& subcategory, const std::string& subtype, EventMap&& event,
                                        uint64_t dropWeight) {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // A full cache rejects the new event instead of evicting an old one. dropWeight lets a
        // rejected count event add back the drop total it was carrying.
        if (cache_.size() >= maxCacheSize_) {
            droppedCount_ += dropWeight;
            dropped = true;
        } else {
            cache_.emplace_back(std::make_pair(subcategory, subtype), std::move(event));
        }
    }
    if (dropped) {
        LogManager::log(kLogLevelWarning, "Could not add event to the cache as max cache size has been reached");
    }
}

int BasicAnalyticsInstance::sendOne(const std::string& subcategory, const std::string& subtype, EventMap& event) {
    validateAndReform(event);
    // An event missing event.guid or event.user_guid is not sent, and 0 is returned.
    if (!hasIdentifiers(event)) {
        return 0;
    }
    // The shared lock keeps resetAnalyticsClient from replacing and deleting the client during the
    // send.
    std::shared_lock<std::shared_mutex> lock(clientMutex_);
    if (!client_) {
        return 0;
    }
    return client_->sendEvents(subcategory, subtype, event);
}

std::string BasicAnalyticsInstance::addDefaultParams(EventMap& event) const {
    EventMap defaults;
    std::string user;
    {
        std::lock_guard<std::mutex> paramsLock(paramsMutex_);
        std::lock_guard<std::mutex> stateLock(stateMutex_);
        defaults = defaultParams_;
        user = initParams_.userId;
    }
    for (auto& [key, value] : defaults) {
        // try_emplace moves a default in only when the event lacks that key, which is why defaults
        // is a private copy.
        event.try_emplace(key, std::move(value));  // the event's own fields win
    }
    return user;
}

void BasicAnalyticsInstance::validateAndReform(EventMap& event) const {
    if (event.count(kGuidKey) == 0) {
        GuidProvider provider;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            provider = guidProvider_;
        }
        // Without a provider the event gets no event.guid, and sendOne and sendBatch then skip it.
        if (provider) {
            event[kGuidKey] = provider();
        }
    }
    for (auto& [key, value] : event) {
        if (AnalyticsUtils::hasInvalidChars(value)) {
            // Only values holding a quote, a backslash or a control byte are escaped; all other
            // values, including ones with a raw slash, pass as they are.
            value = AnalyticsUtils::escapeJSON(value);
        }
        if ((key == kActionKey || key == kErrorDescriptionKey) && value.size() > kMaxDescriptionBytes) {
            // Never cut inside an escape or a UTF-8 sequence: a lone backslash at the end would
            // escape the closing quote and break the whole body.
            value = AnalyticsUtils::cutEscapedText(value, kMaxDescriptionBytes);
        }
    }
}

bool BasicAnalyticsInstance::canSendCache() const {
    // This is also the condition every drain checks first, so a drain started too early returns
    // before touching the cache.
    return networkAvailable_.load() && initialised_.load() && !userId().empty() && isAnalyticsEnabled();
}

void BasicAnalyticsInstance::sendCacheEvents() {
    // sendMutex_ lets only one drain run at a time, and it is held for the whole send.
    std::lock_guard<std::mutex> sendLock(sendMutex_);
    DrainMark mark(this);
    if (!canSendCache()) {
        return;
    }
    EventList drained;
    uint64_t dropped = 0;
    {
        // The number sent and the drops are noted with the drain itself, so a drop that happens
        // meanwhile is reported by the next drain instead of being reset unreported.
        std::lock_guard<std::mutex> lock(cacheMutex_);
        if (cache_.empty()) {
            return;
        }
        // The cache is moved out and its lock released before sending, so callers caching new
        // events do not wait on the network.
        drained.assign(std::make_move_iterator(cache_.begin()), std::make_move_iterator(cache_.end()));
        cache_.clear();
        dropped = droppedCount_;
        droppedCount_ = 0;
    }
    const uint64_t sentCount = drained.size();
    LogManager::log(kLogLevelInfo, "Sending " + std::to_string(sentCount) + " events from cache");

    // In batch mode the events go to the client in one call, and the drop count follows afterwards
    // as a separate count event.
    if (batching_.load()) {
        sendBatch(drained);
        if (dropped != 0) {
            submitEvent(kCountSubcategory, kCountSubtype, countEvent(sentCount, dropped), dropped);
        }
        return;
    }
    for (auto& [kind, event] : drained) {
        const auto& [subcategory, subtype] = kind;
        LogManager::log(kLogLevelDebug,
                        "Sending cached event with subcategory: " + subcategory + " and subtype: " + subtype);
        // Each event is resubmitted in full, so one that can no longer be sent goes back into the
        // cache.
        submitEvent(subcategory, subtype, std::move(event), 1);
    }
}

bool BasicAnalyticsInstance::sendBatch(EventList& events) {
    EventList kept;
    kept.reserve(events.size());
    for (auto& queued : events) {
        // Defaults are merged again so that fields added since the event was cached, such as
        // event.user_guid, are present for hasIdentifiers.
        addDefaultParams(queued.second);
        validateAndReform(queued.second);
        if (hasIdentifiers(queued.second)) {
            kept.push_back(std::move(queued));
        }
    }
    std::shared_lock<std::shared_mutex> lock(clientMutex_);
    if (!client_) {
        return false;
    }
    return client_->sendEventsBatched(kept);
}

bool BasicAnalyticsInstance::setParams(const EventMap& params) {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    for (const auto& [key, value] : params) {
        // Overwrites existing keys, unlike the try_emplace in init.
        defaultParams_[key] = value;
    }
    return true;
}

bool BasicAnalyticsInstance::addParam(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    defaultParams_[key] = value;
    return true;
}

bool BasicAnalyticsInstance::hasParam(const std::string& key) {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    return defaultParams_.count(key) != 0;
}

std::string BasicAnalyticsInstance::getValue(const std::string& key) {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    const auto found = defaultParams_.find(key);
    return found == defaultParams_.end() ? std::string() : found->second;
}

bool BasicAnalyticsInstance::deleteParam(const std::string& key) {
    std::lock_guard<std::mutex> lock(paramsMutex_);
    defaultParams_.erase(key);
    return true;
}

std::string BasicAnalyticsInstance::userId() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return initParams_.userId;
}

bool BasicAnalyticsInstance::registerUserDetails(const std::string& userId) {
    // The id and its default change together: an event between the two would find a user but no
    // user field, and be dropped instead of cached.
    {
        std::lock_guard<std::mutex> paramsLock(paramsMutex_);
        std::lock_guard<std::mutex> stateLock(stateMutex_);
        initParams_.userId = userId;
        // Stored as a default so that every later event carries event.user_guid, which
        // hasIdentifiers requires.
        defaultParams_[kUserGuidKey] = userId;
    }
    LogManager::log(kLogLevelDebug, "Register User details for userId: " + userId);
    sendCacheEvents();
    return true;
}

bool BasicAnalyticsInstance::unregisterUserDetails() {
    std::string previous;
    {
        std::lock_guard<std::mutex> paramsLock(paramsMutex_);
        std::lock_guard<std::mutex> stateLock(stateMutex_);
        // Moved out for the log line after the locks; clear() then leaves the id empty whatever
        // state the move left it in.
        previous = std::move(initParams_.userId);
        initParams_.userId.clear();
        defaultParams_.erase(kUserGuidKey);
    }
    LogManager::log(kLogLevelDebug, "Unregister User details for userId: " + previous);
    return true;
}

void BasicAnalyticsInstance::updateNetworkAvailability(bool available) {
    // Going offline only stores the flag; because mustCache reads it, later events are cached.
    networkAvailable_.store(available);
    if (available) {
        sendCacheEvents();
    }
}

void BasicAnalyticsInstance::setGuidProvider(GuidProvider provider) {
    GuidProvider previous;  // released after the lock
    std::lock_guard<std::mutex> lock(stateMutex_);
    previous = std::move(guidProvider_);
    guidProvider_ = std::move(provider);
}

bool BasicAnalyticsInstance::setLogger(std::shared_ptr<AnalyticsLogger> logger) {
    return LogManager::registerLogger(std::move(logger));
}

void BasicAnalyticsInstance::resetLogger() { LogManager::unregisterLogger(); }

void BasicAnalyticsInstance::resetAnalyticsClient(std::unique_ptr<IAnalyticsClient> client) {
    std::unique_ptr<IAnalyticsClient> previous;  // deleted after the lock: it may stop an engine
    std::unique_lock<std::shared_mutex> lock(clientMutex_);
    previous = std::move(client_);
    client_ = std::move(client);
}

void BasicAnalyticsInstance::setMaxCacheSize(uint64_t size) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    // A smaller size removes no events already cached; it only refuses new ones until the cache
    // shrinks below it.
    maxCacheSize_ = size;
}

IAnalyticsClient* BasicAnalyticsInstance::getIAnalyticsClient() {
    std::shared_lock<std::shared_mutex> lock(clientMutex_);
    // The raw pointer is returned after the shared lock ends, and it stays valid only until
    // resetAnalyticsClient replaces the client.
    return client_.get();
}

// Read at the start of each drain's sending, so a change takes effect from the next drain.
void BasicAnalyticsInstance::shouldBatchEvents(bool batch) { batching_.store(batch); }

}  // namespace analytics
