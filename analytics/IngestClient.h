#pragma once

#include <functional>
#include <memory>
#include <string>

#include "analytics/IAnalyticsClient.h"
#include "analytics/IHTTPClient.h"
#include "analytics/InitParams.h"

namespace analytics {

// Writes events as the ingest service's JSON envelopes, one body per event or up to ten per body
// in batches, and hands each body to an IHTTPClient.
// Threads: no lock of its own; the owner serialises calls (updateParams included).
// Lifetime: owned by the analytics instance. Made without a client of its own, it takes a use of
//   the process's shared HTTP client and gives it back when it goes, so that the last ingest
//   client to go stops the shared transfer engine.
class IngestClient : public IAnalyticsClient {
public:
    static constexpr int kMaxEventsPerBody = 10;

    explicit IngestClient(InitParams params);
    IngestClient(std::shared_ptr<IHTTPClient> httpClient, InitParams params);
    ~IngestClient() override;
    IngestClient(const IngestClient&) = delete;
    IngestClient& operator=(const IngestClient&) = delete;

    static std::unique_ptr<IngestClient> createInstance(InitParams params);
    static std::unique_ptr<IngestClient> createInstance(std::shared_ptr<IHTTPClient> httpClient, InitParams params);

    int sendEvents(const std::string& subcategory, const std::string& subtype, const EventMap& event) override;
    void updateParams(const InitParams& params) override;
    bool sendEventsBatched(const EventList& events) override;

    // The envelope of one event. An "event.request_guid" field sets requestId; when requestId is
    // still empty afterwards it gets a new UUID. Values are expected escaped already; one that is
    // not valid inside a JSON string is escaped here so the envelope always parses.
    std::string getEventJsonString(const std::string& subcategory, const std::string& subtype, std::string& requestId,
                                   const EventMap& event) const;

    // Replaces the clock of the envelopes' "time".
    void setTimeSourceForTest(std::function<std::string()> timeSource);

private:
    bool post(const std::string& requestId, const std::string& body);

    std::shared_ptr<IHTTPClient> httpClient_;
    // The client is the shared one of VeskInstanceManager, to be given back at the end.
    bool sharedClient_ = false;
    InitParams params_;
    std::function<std::string()> timeSource_;
};

}  // namespace analytics
