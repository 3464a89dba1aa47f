/*
 * Adapts the engine's C callbacks to the request object passed as their context. Each handler
 * casts the opaque pointer back to a VESKContextImpl, forwards its arguments, and does nothing
 * when the context is null. The status line, response headers and body are stored on the request
 * as they arrive, and the completion handler reads them back to log the outcome. Error,
 * cancellation and completion are final: each hands the request its outcome, then calls
 * clearContext, and does not touch the request after that. The handlers for the outgoing request
 * fill engine-owned buffers and counts through the pointers they receive.
 */
#include "analytics/AnalyticsEngineHandlers.h"

#include <map>
#include <string>

#include "analytics/AnalyticsLogger.h"
#include "analytics/LogManager.h"
#include "analytics/VESKContextImpl.h"
#include "vesk/xplat/api/vesk.h"

namespace analytics {

namespace {

// The engine hands back the pointer it was given at registration; nullptr stays nullptr, so each
// handler's null check covers both cases.
VESKContextImpl* contextOf(void* context) { return static_cast<VESKContextImpl*>(context); }

// Returns the header's value, or an empty string when the map lacks the key; the lookup is exact,
// so the name's case must match the stored key.
std::string valueOr(const std::map<std::string, std::string>& headers, const std::string& name) {
    const auto found = headers.find(name);
    return found != headers.end() ? found->second : std::string();
}

// Runs the logging of a final callback. A logger that throws (or memory that runs out while the
// line is built) must not keep the request's context from being forgotten: it would stay in the
// pending map, with its body, until the engine goes.
template <typename Logging>
void logQuietly(Logging&& logging) noexcept {
    try {
        logging();
    } catch (...) {
    }
}

}  // namespace

void statusLineHandler(vesk_engine_handle, const char*, vesk_http_status status, const char*, void* context) {
    if (VESKContextImpl* request = contextOf(context)) {
        // Kept on the request so that completionHandler can log it once the body has arrived.
        request->setResponseStatus(status);
    }
}

void errorHandler(vesk_engine_handle engine, vesk_error error, const char* message, void* context) {
    if (VESKContextImpl* request = contextOf(context)) {
        // The events of a failed request are lost; without this line nothing would say so.
        logQuietly([&] {
            const std::string requestId = valueOr(request->getHeaders(), "X-Request-Id");
            LogManager::log(kLogLevelWarning, "Request for requestId " + requestId + " failed with error " +
                                                  std::to_string(static_cast<int>(error)) + ": " +
                                                  (message != nullptr ? message : ""));
        });
        // Logging comes first because it reads the request's headers, and clearContext comes last
        // because the request is not used after it.
        request->handleError(engine, error, message);
        request->clearContext();
    }
}

void cancellationHandler(vesk_engine_handle engine, void* context) {
    if (VESKContextImpl* request = contextOf(context)) {
        request->handleCancellation(engine);
        request->clearContext();
    }
}

void completionHandler(vesk_engine_handle engine, void* context) {
    VESKContextImpl* request = contextOf(context);
    if (request == nullptr) {
        return;
    }
    logQuietly([&] {
        // Read from the response's headers, where errorHandler reads the request's own; an absent
        // header leaves the id empty in both lines.
        const std::string requestId = valueOr(request->getResponseHeaders(), "x-request-id");
        const std::string response = request->getResponse();
        if (!response.empty()) {
            LogManager::log(kLogLevelDebug, "Response body for requestId " + requestId + " is: " + response);
        }
        LogManager::log(kLogLevelDebug, "Response status code for requestId " + requestId +
                                            " is: " + veskHTTPStatusString(request->getStatus()));
    });
    request->handleCompletion(engine);
    request->clearContext();
}

void responseBodyHandler(vesk_engine_handle engine, uint64_t offset, const void* data, uint64_t length, void* context) {
    if (VESKContextImpl* request = contextOf(context)) {
        request->handleResponseBody(engine, offset, data, length);
    }
}

void responseHeaderHandler(vesk_engine_handle engine, vesk_const_char_pair* headers, uint32_t count, void* context) {
    if (VESKContextImpl* request = contextOf(context)) {
        request->handleResponseHeader(engine, headers, count);
    }
}

void addParametersHandler(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t* count,
                          void* context) {
    if (count == nullptr) {
        return;
    }
    *count = 0;
    if (VESKContextImpl* request = contextOf(context)) {
        request->handleAddParameters(engine, pairs, capacity, *count);
    }
}

void requestBodyContentLengthHandler(vesk_engine_handle engine, uint64_t* length, void* context) {
    VESKContextImpl* request = contextOf(context);
    // The length is written through its pointer, so both pointers must be set; if either is null,
    // the engine's value stays as it was.
    if (request != nullptr && length != nullptr) {
        request->handleRequestBodyContentLength(engine, *length);
    }
}

void requestBodyHandler(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum,
                        void* context) {
    VESKContextImpl* request = contextOf(context);
    if (request != nullptr && length != nullptr) {
        request->handleRequestBody(engine, offset, buffer, *length, maximum);
    }
}

void addHeaderHandler(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
    VESKContextImpl* request = contextOf(context);
    if (request != nullptr && count != nullptr) {
        request->handleAddHeader(engine, pairs, capacity, *count);
    }
}

// The engine and context are ignored, so every request gets the same inactivity limit.
void setTimeoutHandler(vesk_engine_handle, uint32_t* seconds, void*) {
    if (seconds != nullptr) {
        *seconds = kAnalyticsRequestTimeoutSeconds;
    }
}

}  // namespace analytics
