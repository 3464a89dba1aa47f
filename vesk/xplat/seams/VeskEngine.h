#pragma once

#include <cstdint>
#include <memory>

#include "vesk/xplat/api/vesk_callbacks.h"
#include "vesk/xplat/scheduling/MillisecondClock.h"

struct vesk_configuration;

namespace vesk {

class CallbackRegistry;
class EngineResumeCache;
class EngineSession;
class EngineSharedConnection;
class ProxyConfig;
class VESKStatsAggregator;
class VESKStrategy;

// The object behind an engine handle: it owns every long-lived part of one transfer engine and
// offers what the flat interface forwards to it.
//
// Threads: the start, cancel, pause, resume, register and setting operations come from client
//   threads; the getters also from workers and the session's delegate queue.
// Lifetime: always held by shared pointer (the flat interface's handle); the weak self-reference
//   lets a callback handler hand a handle to every client callback. After deinit the engine keeps
//   its configuration but has no scheduler and no callback registry.
class VeskEngine : public std::enable_shared_from_this<VeskEngine> {
public:
    virtual void setMultipartUploadThreshold(uint64_t bytes) = 0;
    virtual uint64_t getMultipartUploadThreshold() = 0;
    virtual void createNSURLSession() = 0;
    virtual std::shared_ptr<EngineSession> getSession() = 0;
    virtual ~VeskEngine() = default;

    // Admission checks: true when the request may start; otherwise false with the reason in
    // `error`, which must be VESK_ERROR_NONE on entry.
    virtual bool canDownloadToMemory(const char* url, vesk_transfer_type type, vesk_error& error) = 0;
    virtual vesk_error downloadToMemory(const char* url, vesk_transfer_type type, vesk_priority priority, void* context,
                                        unsigned long* asyncToken) = 0;
    virtual vesk_error downloadRangeToMemory(const char* url, uint64_t start, uint64_t length, vesk_transfer_type type,
                                             vesk_priority priority, void* context, unsigned long* asyncToken) = 0;
    virtual bool canDownloadToFile(const char* url, const char* path, vesk_transfer_type type, vesk_error& error) = 0;
    virtual vesk_error download(const char* url, const char* path, vesk_transfer_type type, vesk_priority priority,
                                void* context, unsigned long* asyncToken) = 0;
    virtual vesk_error downloadWithSize(const char* url, const char* path, vesk_transfer_type type,
                                        vesk_priority priority, long long size, void* context,
                                        unsigned long* asyncToken) = 0;
    virtual bool canUploadFromFile(vesk_http_verb verb, const char* url, const char* path, vesk_error& error) = 0;
    virtual vesk_error upload(vesk_http_verb verb, const char* url, const char* path, vesk_transfer_type type,
                              vesk_priority priority, void* context, unsigned long* asyncToken) = 0;
    virtual bool canUploadFromMemory(vesk_http_verb verb, const char* url, vesk_error& error) = 0;
    virtual vesk_error uploadFromMemory(vesk_http_verb verb, const char* url, vesk_priority priority, void* context,
                                        unsigned long* asyncToken) = 0;
    virtual vesk_error sendRequest(vesk_http_verb verb, const char* url, vesk_priority priority,
                                   bool requestCompression, void* context, unsigned long* asyncToken) = 0;
    virtual vesk_error cancel(unsigned long asyncToken) = 0;
    virtual vesk_error pause(unsigned long asyncToken, bool autoResume) = 0;
    virtual vesk_error resume(unsigned long asyncToken, unsigned long* returnAsyncToken) = 0;
    // Seconds: the configuration's defaultTimeout.
    virtual uint32_t getDefaultTimeout() = 0;

    virtual vesk_error registerResponseBodyCallback(vesk_response_body_callback callback) = 0;
    virtual vesk_error registerErrorCallback(vesk_error_callback callback) = 0;
    virtual vesk_error registerRequestBodyCallback(vesk_request_body_callback body,
                                                   vesk_request_body_content_length_callback contentLength) = 0;
    virtual vesk_error registerCompletionCallback(vesk_completion_callback callback) = 0;
    virtual vesk_error registerStatusLineCallback(vesk_status_line_callback callback) = 0;
    virtual vesk_error registerCancellationCallback(vesk_cancellation_callback callback) = 0;
    virtual vesk_error registerPausedCallback(vesk_paused_callback callback) = 0;
    virtual vesk_error registerProgressCallback(vesk_progress_callback callback) = 0;
    virtual vesk_error registerAddHeaderCallback(vesk_add_header_callback callback) = 0;
    virtual vesk_error registerAddParametersCallback(vesk_add_parameters_callback callback) = 0;
    virtual vesk_error registerResponseHeaderCallback(vesk_response_header_callback callback) = 0;
    virtual vesk_error registerMonitorCallback(vesk_monitor_callback callback) = 0;
    virtual vesk_error registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback callback) = 0;
    virtual vesk_error registerSetTimeoutCallback(vesk_set_timeout_callback callback) = 0;
    virtual vesk_error registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback callback) = 0;
    virtual vesk_error registerAddChunkHeaderCallback(vesk_add_chunk_header_callback callback) = 0;
    virtual vesk_error registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback callback) = 0;
    virtual vesk_error registerSetServerTypeCallback(vesk_set_server_type_callback callback) = 0;

    virtual ProxyConfig& getProxyConfig() const = 0;
    virtual vesk_error setSystemProxyCredentials(const char* user, const char* password) = 0;
    // Empty when the engine has no resume cache.
    virtual std::shared_ptr<EngineResumeCache> getResumeCache() = 0;
    // Bytes per second; 0 lifts the limit of that direction.
    virtual vesk_error setTargetDataRates(uint64_t uploadBytesPerSecond, uint64_t downloadBytesPerSecond) = 0;
    virtual vesk_error setWorkerPoolUpperLimit(unsigned limit) = 0;
    virtual std::weak_ptr<CallbackRegistry> getCallbackRegistry() = 0;
    virtual EngineSharedConnection& getSharedConnection() = 0;
    // The validated copy made at creation; valid for the engine's life.
    virtual const vesk_configuration* getConfiguration() = 0;
    virtual VESKStatsAggregator& getStatsAggregator() = 0;
    virtual std::weak_ptr<VESKStrategy> getStrategy() = 0;
    virtual void setMacNetworkStack(bool useNSURL) = 0;
    virtual bool shouldUseNSURL() = 0;
    // The engine's time in milliseconds since 1970: the wall clock, unless the engine was made with
    // a clock of its own (a test's). Transfers date their start and their errors by it.
    virtual int64_t currentTimeMilliseconds() { return wallClockMilliseconds()(); }
    // Shuts the engine down once: stops callbacks, cancels queued transfers without notification
    // and waits until every worker has left. A later call waits until that shutdown has ended.
    virtual void deinit() = 0;
    // deinit, unless the shutdown would wait for the calling thread, directly or through other
    // shutdowns (one of the engine's own threads, a callback of it, a thread that a shutdown it
    // waits for waits for): VESK_ERROR_OPERATION_ERROR then, and nothing is done.
    virtual vesk_error shutDown() {
        deinit();
        return VESK_ERROR_NONE;
    }
    virtual bool checkRequiredAsyncCallbacks(vesk_error& error) = 0;
};

}  // namespace vesk
