#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "analytics/AnalyticsLogger.h"
#include "analytics/IAnalyticsClient.h"
#include "analytics/InitParams.h"

namespace analytics {

// Kinds of instance a client application may ask for; there is only the one.
enum class InstanceType : int {
    kBasic = 0,
};

class IAnalyticsInstance;

// Deletes an instance through its virtual destructor; an empty pointer is ignored.
struct AnalyticsInstanceDeleter {
    void operator()(IAnalyticsInstance* instance) const;
};

using AnalyticsInstancePtr = std::unique_ptr<IAnalyticsInstance, AnalyticsInstanceDeleter>;

// Makes the "event.guid" of events that do not carry one.
using GuidProvider = std::function<std::string()>;

// The analytics client as the client application sees it: initialise it, register the user and
// send usage events (a subcategory, a subtype and text fields). Events that cannot be sent yet are
// kept in memory and sent once they can.
// Threads: every operation may be called from any thread.
// Lifetime: the caller owns the instance; destroying it destroys its client.
class IAnalyticsInstance {
public:
    static AnalyticsInstancePtr createInstance(InstanceType type = InstanceType::kBasic);

    // The process-wide switch; analytics starts enabled. While disabled nothing is sent or kept.
    static void enableAnalytics();
    static void disableAnalytics();
    static bool isAnalyticsEnabled();

    virtual ~IAnalyticsInstance() = default;

    // 0 initialised, 1 parameters refused (no app name, or no user now or before), 3 already
    // initialised (the client then takes the new parameters).
    virtual int init(const InitParams& params) = 0;
    // Non-zero when the event was handed to the client; 0 when it was kept for later, dropped or
    // analytics is disabled.
    virtual int sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) = 0;
    virtual int sendEvents(const std::string& subcategory, const std::string& subtype, EventMap&& event) = 0;
    // Default parameters: fields added to every event that lacks them.
    virtual bool setParams(const EventMap& params) = 0;
    virtual bool addParam(const std::string& key, const std::string& value) = 0;
    virtual bool hasParam(const std::string& key) = 0;
    // The default parameter's value, or the empty text.
    virtual std::string getValue(const std::string& key) = 0;
    virtual bool registerUserDetails(const std::string& userId) = 0;
    virtual bool unregisterUserDetails() = 0;
    virtual void updateNetworkAvailability(bool available) = 0;
    virtual void setGuidProvider(GuidProvider provider) = 0;
    virtual bool setLogger(std::shared_ptr<AnalyticsLogger> logger) = 0;
    virtual void resetLogger() = 0;
    // Takes the client over (it may be empty) and deletes the one before.
    virtual void resetAnalyticsClient(std::unique_ptr<IAnalyticsClient> client) = 0;
    // Events already kept stay when the bound is lowered below their number.
    virtual void setMaxCacheSize(uint64_t size) = 0;
    // The owned client, valid until the next resetAnalyticsClient or the instance's end; null
    // before init.
    virtual IAnalyticsClient* getIAnalyticsClient() = 0;
};

}  // namespace analytics
