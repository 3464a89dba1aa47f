/*
 * Holds the client's callbacks, one atomic slot for each kind, so that registration and lookup may
 * run on different threads without a lock. Each register method stores the pointer with release
 * order and each getter loads it with acquire order, so a thread that reads a newly registered
 * pointer also sees every write the registering thread made before storing it. No test is made on
 * what is stored: a null pointer is kept like any other, and every register method returns
 * VESK_ERROR_NONE. A replacement affects only later loads; a pointer loaded earlier may still be
 * called.
 */
#include "vesk/xplat/core/CallbackRegistry.h"

namespace vesk {

// Overwrites whatever was stored before, with no check for null; the release store pairs with the
// acquire load in the matching getter.
vesk_error CallbackRegistry::registerResponseBodyCallback(vesk_response_body_callback callback) {
    responseBody_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerErrorCallback(vesk_error_callback callback) {
    error_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerCompletionCallback(vesk_completion_callback callback) {
    completion_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerStatusLineCallback(vesk_status_line_callback callback) {
    statusLine_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerCancellationCallback(vesk_cancellation_callback callback) {
    cancellation_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerPausedCallback(vesk_paused_callback callback) {
    paused_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerProgressCallback(vesk_progress_callback callback) {
    progress_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerAddHeaderCallback(vesk_add_header_callback callback) {
    addHeader_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerResponseHeaderCallback(vesk_response_header_callback callback) {
    responseHeader_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerAddParametersCallback(vesk_add_parameters_callback callback) {
    addParameters_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

// Kept like the others; whether a monitor record is ever produced depends on monitorInterval, not
// on this slot.
vesk_error CallbackRegistry::registerMonitorCallback(vesk_monitor_callback callback) {
    monitor_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback callback) {
    sslCertificatePolicy_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerSetTimeoutCallback(vesk_set_timeout_callback callback) {
    setTimeout_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback callback) {
    setTimeoutResource_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerAddChunkHeaderCallback(vesk_add_chunk_header_callback callback) {
    addChunkHeader_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback callback) {
    chunkErrorRetry_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

vesk_error CallbackRegistry::registerSetServerTypeCallback(vesk_set_server_type_callback callback) {
    setServerType_.store(callback, std::memory_order_release);
    return VESK_ERROR_NONE;
}

// The two pointers are stored one after the other, body first, not as one atomic pair, so a getter
// running between the two stores may see the new body callback together with the previous
// content-length callback.
vesk_error CallbackRegistry::registerRequestBodyCallback(vesk_request_body_callback body,
                                                         vesk_request_body_content_length_callback contentLength) {
    requestBody_.store(body, std::memory_order_release);
    requestBodyContentLength_.store(contentLength, std::memory_order_release);
    return VESK_ERROR_NONE;
}

// Returns the pointer as last stored, null included; a caller that loads once and calls that copy
// keeps using it even if it is replaced meanwhile.
vesk_response_body_callback CallbackRegistry::getResponseBodyCallback() const {
    return responseBody_.load(std::memory_order_acquire);
}

vesk_error_callback CallbackRegistry::getErrorCallback() const { return error_.load(std::memory_order_acquire); }

// Loaded apart from the content-length callback, so two getter calls may come from different
// registrations.
vesk_request_body_callback CallbackRegistry::getRequestBodyCallback() const {
    return requestBody_.load(std::memory_order_acquire);
}

// Pairs with the release store in registerRequestBodyCallback, which writes this slot second.
vesk_request_body_content_length_callback CallbackRegistry::getRequestBodyContentLengthCallback() const {
    return requestBodyContentLength_.load(std::memory_order_acquire);
}

vesk_completion_callback CallbackRegistry::getCompletionCallback() const {
    return completion_.load(std::memory_order_acquire);
}

vesk_status_line_callback CallbackRegistry::getStatusLineCallback() const {
    return statusLine_.load(std::memory_order_acquire);
}

vesk_cancellation_callback CallbackRegistry::getCancellationCallback() const {
    return cancellation_.load(std::memory_order_acquire);
}

vesk_paused_callback CallbackRegistry::getPausedCallback() const { return paused_.load(std::memory_order_acquire); }

vesk_progress_callback CallbackRegistry::getProgressCallback() const {
    return progress_.load(std::memory_order_acquire);
}

vesk_add_header_callback CallbackRegistry::getAddHeaderCallback() const {
    return addHeader_.load(std::memory_order_acquire);
}

vesk_response_header_callback CallbackRegistry::getResponseHeaderCallback() const {
    return responseHeader_.load(std::memory_order_acquire);
}

vesk_add_parameters_callback CallbackRegistry::getAddParametersCallback() const {
    return addParameters_.load(std::memory_order_acquire);
}

// Like the other getters, this hands back the raw pointer; deciding what to do on null is left to
// the caller.
vesk_monitor_callback CallbackRegistry::getMonitorCallback() const { return monitor_.load(std::memory_order_acquire); }

vesk_ssl_certificate_policy_callback CallbackRegistry::getSSLCertificatePolicyCallback() const {
    return sslCertificatePolicy_.load(std::memory_order_acquire);
}

vesk_set_timeout_callback CallbackRegistry::getSetTimeoutCallback() const {
    return setTimeout_.load(std::memory_order_acquire);
}

vesk_set_timeout_resource_callback CallbackRegistry::getSetTimeoutResourceCallback() const {
    return setTimeoutResource_.load(std::memory_order_acquire);
}

vesk_add_chunk_header_callback CallbackRegistry::getAddChunkHeaderCallback() const {
    return addChunkHeader_.load(std::memory_order_acquire);
}

vesk_chunk_error_retry_callback CallbackRegistry::getChunkErrorRetryCallback() const {
    return chunkErrorRetry_.load(std::memory_order_acquire);
}

// Last of the getters; each slot has its own getter and register method, and adding a kind means
// adding both with the same release and acquire orders.
vesk_set_server_type_callback CallbackRegistry::getSetServerTypeCallback() const {
    return setServerType_.load(std::memory_order_acquire);
}

}  // namespace vesk
