#pragma once

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analytics/InitParams.h"

namespace analytics {

// One event's fields, from text keys to text values.
using EventMap = std::unordered_map<std::string, std::string>;
// An event waiting to be sent: ((subcategory, subtype), fields).
using QueuedEvent = std::pair<std::pair<std::string, std::string>, EventMap>;
using EventList = std::vector<QueuedEvent>;

// Turns events into requests to the ingest service.
class IAnalyticsClient {
public:
    virtual ~IAnalyticsClient() = default;
    // Non-zero when the event was handed over for sending.
    virtual int sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) = 0;
    virtual void updateParams(const InitParams& params) = 0;
    // True when every request was handed over (also for an empty list).
    virtual bool sendEventsBatched(const EventList& events) = 0;
};

}  // namespace analytics
