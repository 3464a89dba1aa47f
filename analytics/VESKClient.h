#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "analytics/IHTTPClient.h"
#include "analytics/PendingRequestMap.h"
#include "analytics/VESKContextImpl.h"
#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/api/vesk_configuration.h"

namespace analytics {

// Posts the analytics bodies through a transfer engine of its own: one POST per body, each with
// its own VESKContextImpl as the engine's context.
// Threads: sendHTTPRequest may be called from any thread, also several at once; the engine's
//   workers run the handlers; the destructor runs on the thread that drops the last reference.
// Locks: none of its own; the pending-request map guards itself.
// Callbacks: the handlers (AnalyticsEngineHandlers.h) log through LogManager on the workers.
// Lifetime: the destructor cancels what is pending, unregisters the handlers and destroys the
//   engine, which waits for its workers; no handler runs after it returns. If the last reference
//   is dropped inside a handler (a logger that lets the last ingest client go), that waiting must
//   not happen on the worker: the engine's teardown then finishes on a thread of its own.
class VESKClient : public IHTTPClient, public std::enable_shared_from_this<VESKClient> {
public:
    // The request context's own inactivity time-out (the engine is told 60 s by the handler).
    static constexpr uint32_t kContextTimeoutSeconds = 100;
    static constexpr int kRequestPriority = 2;

    VESKClient();
    ~VESKClient() override;
    VESKClient(const VESKClient&) = delete;
    VESKClient& operator=(const VESKClient&) = delete;

    // Posts `body` to `url` with the API key and, when not empty, the request id. False when url,
    // apiKey or body is empty, or when the engine refuses the request; true once it is handed over.
    bool sendHTTPRequest(std::string url, std::string apiKey, std::string requestId, std::string body) override;
    void clearContext(unsigned long token) override;
    void cancelAllVeskRequests();

    // The configuration the analytics engine is created with.
    static vesk_configuration engineConfiguration();

    // Requests handed over whose final callback has not yet run.
    size_t getPendingRequestCountForTest() const;
    // Engine teardowns handed to a thread of their own so far in this process.
    static int handedOffTeardownsForTest();
    // Waits until every engine teardown handed to a thread of its own has finished.
    static bool waitForHandedOffTeardownsForTest(std::chrono::milliseconds timeout);

private:
    void initVesk();
    void deinitVesk();
    void insertContextToPendingRequests(unsigned long token, const std::shared_ptr<VESKContextImpl>& context);

    vesk_engine_handle engine_;  // empty when creation failed
    const std::shared_ptr<PendingRequestMap> pendingRequests_;
};

}  // namespace analytics
