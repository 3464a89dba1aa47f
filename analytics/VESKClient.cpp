#include "analytics/VESKClient.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "analytics/AnalyticsEngineHandlers.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace analytics {

namespace {

// Engine teardowns that had to leave the worker they were started on.
struct HandedOffTeardowns {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;  // guarded by mutex
    int started = 0;  // guarded by mutex
};

// Never destroyed: a handed-off teardown may still be finishing while the process exits.
HandedOffTeardowns& handedOffTeardowns() {
    static HandedOffTeardowns* teardowns = new HandedOffTeardowns;
    return *teardowns;
}

// Registers the analytics handlers on `engine`, or null in their place; results are ignored (an
// empty handle answers VESK_ERROR_INVALID_PARAMETERS to each).
void registerHandlers(const vesk_engine_handle& engine, bool on) {
    veskRegisterCompletionCallback(engine, on ? completionHandler : nullptr);
    veskRegisterStatusLineCallback(engine, on ? statusLineHandler : nullptr);
    veskRegisterErrorCallback(engine, on ? errorHandler : nullptr);
    veskRegisterCancellationCallback(engine, on ? cancellationHandler : nullptr);
    veskRegisterAddParametersCallback(engine, on ? addParametersHandler : nullptr);
    veskRegisterResponseHeaderCallback(engine, on ? responseHeaderHandler : nullptr);
    veskRegisterResponseBodyCallback(engine, on ? responseBodyHandler : nullptr);
    veskRegisterRequestBodyCallback(engine, on ? requestBodyHandler : nullptr,
                                    on ? requestBodyContentLengthHandler : nullptr);
    veskRegisterAddHeaderCallback(engine, on ? addHeaderHandler : nullptr);
    veskRegisterSetTimeoutCallback(engine, on ? setTimeoutHandler : nullptr);
}

}  // namespace

VESKClient::VESKClient() : pendingRequests_(std::make_shared<PendingRequestMap>()) { initVesk(); }

VESKClient::~VESKClient() { deinitVesk(); }

vesk_configuration VESKClient::engineConfiguration() {
    vesk_configuration configuration = vesk::VESKUtils::configInit(nullptr);
    configuration.activeTransferLimit = 2;
    configuration.maximumThreadCount = 4;
    configuration.adaptiveStrategy = 0;
    configuration.tryToCache = 0;
    configuration.defaultTimeout = kAnalyticsRequestTimeoutSeconds;
    configuration.resumableTransfers = 0;
    // Switches the engine's log file off for the whole process, not only for this engine.
    configuration.disableLogs = 1;
    return configuration;
}

void VESKClient::initVesk() {
    const vesk_configuration configuration = engineConfiguration();
    engine_ = veskCreate(&configuration);
    registerHandlers(engine_, true);
}

void VESKClient::deinitVesk() {
    cancelAllVeskRequests();
    registerHandlers(engine_, false);
    if (!engine_) {
        pendingRequests_->clear();
        return;
    }
    if (veskDestroy(&engine_) != VESK_ERROR_OPERATION_ERROR) {
        pendingRequests_->clear();
        return;
    }
    // The last reference went inside one of this engine's callbacks, on one of its workers, which
    // the engine's shutdown would wait for. The shutdown finishes on a thread of its own once
    // that worker has left; the map stays alive until then for the contexts still in flight.
    HandedOffTeardowns& teardowns = handedOffTeardowns();
    {
        std::lock_guard<std::mutex> lock(teardowns.mutex);
        ++teardowns.running;
        ++teardowns.started;
    }
    struct HandOff {
        vesk_engine_handle engine;
        std::shared_ptr<PendingRequestMap> pending;
    };
    auto handOff = std::make_shared<HandOff>(HandOff{std::move(engine_), pendingRequests_});
    try {
        std::thread([handOff, &teardowns] {
            veskDestroy(&handOff->engine);
            handOff->pending->clear();
            handOff->pending.reset();
            {
                std::lock_guard<std::mutex> lock(teardowns.mutex);
                --teardowns.running;
            }
            teardowns.finished.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the engine is left running for good rather than shut down on its
        // own worker, where the shutdown would wait for itself.
        new std::shared_ptr<HandOff>(std::move(handOff));
        std::lock_guard<std::mutex> lock(teardowns.mutex);
        --teardowns.running;
    }
}

bool VESKClient::sendHTTPRequest(std::string url, std::string apiKey, std::string requestId, std::string body) {
    if (url.empty() || apiKey.empty() || body.empty()) {
        return false;
    }
    auto context = std::make_shared<VESKContextImpl>(pendingRequests_, kContextTimeoutSeconds);
    context->addHeader("Content-Type", "application/json");
    context->addHeader("cache-control", "non-cache");
    context->addHeader("x-api-key", apiKey);
    if (!requestId.empty()) {
        context->addHeader("X-Request-Id", requestId);
    }
    context->addHeader("User-Agent", "Fennoway");
    context->setMemoryBuffer(std::move(body));

    unsigned long token = 0;
    const vesk_error result =
        veskSendRequest(engine_, VESK_HTTP_VERB_POST, url.c_str(), kRequestPriority, 0, context.get(), &token);
    if (result != VESK_ERROR_NONE || token == 0) {
        // Refused: no callback will come, nothing to track.
        return false;
    }
    context->setToken(token);
    insertContextToPendingRequests(token, context);
    return true;
}

void VESKClient::insertContextToPendingRequests(unsigned long token, const std::shared_ptr<VESKContextImpl>& context) {
    pendingRequests_->set(token, context);
    // A request that ended before its entry existed found nothing to remove; remove it here.
    if (context->isContextCleared()) {
        pendingRequests_->erase(token);
    }
}

void VESKClient::clearContext(unsigned long token) { pendingRequests_->erase(token); }

void VESKClient::cancelAllVeskRequests() { pendingRequests_->cancelAllRequests(engine_); }

size_t VESKClient::getPendingRequestCountForTest() const { return pendingRequests_->size(); }

int VESKClient::handedOffTeardownsForTest() {
    HandedOffTeardowns& teardowns = handedOffTeardowns();
    std::lock_guard<std::mutex> lock(teardowns.mutex);
    return teardowns.started;
}

bool VESKClient::waitForHandedOffTeardownsForTest(std::chrono::milliseconds timeout) {
    HandedOffTeardowns& teardowns = handedOffTeardowns();
    std::unique_lock<std::mutex> lock(teardowns.mutex);
    return teardowns.finished.wait_for(lock, timeout, [&] { return teardowns.running == 0; });
}

}  // namespace analytics
