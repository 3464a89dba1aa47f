#pragma once

#include <atomic>

#include "vesk/xplat/api/vesk_callbacks.h"

namespace vesk {

// The client's functions of one engine, one slot per callback kind, all empty at creation.
//
// Threads: written from client threads through the engine's register operations, read from
//   workers and the session's delegate queue by the callback handlers, the engine's admission
//   checks and the scheduler's monitoring.
// Locks: none; every slot is an atomic pointer (release on store, acquire on load), so a client
//   that clears a slot while a worker reads it is not a data race. A reader sees either function.
// Lifetime: owned by the engine through a shared pointer; everyone else holds it weakly, so the
//   engine's shutdown, which drops it, stops every later callback.
class CallbackRegistry {
public:
    CallbackRegistry() = default;
    CallbackRegistry(const CallbackRegistry&) = delete;
    CallbackRegistry& operator=(const CallbackRegistry&) = delete;

    // Each stores the function (null clears the slot) and returns VESK_ERROR_NONE.
    vesk_error registerResponseBodyCallback(vesk_response_body_callback callback);
    vesk_error registerErrorCallback(vesk_error_callback callback);
    vesk_error registerRequestBodyCallback(vesk_request_body_callback body,
                                           vesk_request_body_content_length_callback contentLength);
    vesk_error registerCompletionCallback(vesk_completion_callback callback);
    vesk_error registerStatusLineCallback(vesk_status_line_callback callback);
    vesk_error registerCancellationCallback(vesk_cancellation_callback callback);
    vesk_error registerPausedCallback(vesk_paused_callback callback);
    vesk_error registerProgressCallback(vesk_progress_callback callback);
    vesk_error registerAddHeaderCallback(vesk_add_header_callback callback);
    vesk_error registerResponseHeaderCallback(vesk_response_header_callback callback);
    vesk_error registerAddParametersCallback(vesk_add_parameters_callback callback);
    vesk_error registerMonitorCallback(vesk_monitor_callback callback);
    vesk_error registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback callback);
    vesk_error registerSetTimeoutCallback(vesk_set_timeout_callback callback);
    vesk_error registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback callback);
    vesk_error registerAddChunkHeaderCallback(vesk_add_chunk_header_callback callback);
    vesk_error registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback callback);
    vesk_error registerSetServerTypeCallback(vesk_set_server_type_callback callback);

    vesk_response_body_callback getResponseBodyCallback() const;
    vesk_error_callback getErrorCallback() const;
    vesk_request_body_callback getRequestBodyCallback() const;
    vesk_request_body_content_length_callback getRequestBodyContentLengthCallback() const;
    vesk_completion_callback getCompletionCallback() const;
    vesk_status_line_callback getStatusLineCallback() const;
    vesk_cancellation_callback getCancellationCallback() const;
    vesk_paused_callback getPausedCallback() const;
    vesk_progress_callback getProgressCallback() const;
    vesk_add_header_callback getAddHeaderCallback() const;
    vesk_response_header_callback getResponseHeaderCallback() const;
    vesk_add_parameters_callback getAddParametersCallback() const;
    vesk_monitor_callback getMonitorCallback() const;
    vesk_ssl_certificate_policy_callback getSSLCertificatePolicyCallback() const;
    vesk_set_timeout_callback getSetTimeoutCallback() const;
    vesk_set_timeout_resource_callback getSetTimeoutResourceCallback() const;
    vesk_add_chunk_header_callback getAddChunkHeaderCallback() const;
    vesk_chunk_error_retry_callback getChunkErrorRetryCallback() const;
    vesk_set_server_type_callback getSetServerTypeCallback() const;

private:
    std::atomic<vesk_response_body_callback> responseBody_{nullptr};
    std::atomic<vesk_error_callback> error_{nullptr};
    std::atomic<vesk_request_body_callback> requestBody_{nullptr};
    std::atomic<vesk_request_body_content_length_callback> requestBodyContentLength_{nullptr};
    std::atomic<vesk_completion_callback> completion_{nullptr};
    std::atomic<vesk_status_line_callback> statusLine_{nullptr};
    std::atomic<vesk_cancellation_callback> cancellation_{nullptr};
    std::atomic<vesk_paused_callback> paused_{nullptr};
    std::atomic<vesk_progress_callback> progress_{nullptr};
    std::atomic<vesk_add_header_callback> addHeader_{nullptr};
    std::atomic<vesk_response_header_callback> responseHeader_{nullptr};
    std::atomic<vesk_add_parameters_callback> addParameters_{nullptr};
    std::atomic<vesk_monitor_callback> monitor_{nullptr};
    std::atomic<vesk_ssl_certificate_policy_callback> sslCertificatePolicy_{nullptr};
    std::atomic<vesk_set_timeout_callback> setTimeout_{nullptr};
    std::atomic<vesk_set_timeout_resource_callback> setTimeoutResource_{nullptr};
    std::atomic<vesk_add_chunk_header_callback> addChunkHeader_{nullptr};
    std::atomic<vesk_chunk_error_retry_callback> chunkErrorRetry_{nullptr};
    std::atomic<vesk_set_server_type_callback> setServerType_{nullptr};
};

}  // namespace vesk
