#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/engine/VeskEngineParts.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesk {

class ProxyConfig;
class VESKStatsAggregatorImpl;
class WorkProvider;
class WorkScheduler;

// The only engine: built in one piece from a configuration, it owns the callback registry, the
// statistics, the proxy settings, the configuration copy, the thread-count strategy, the log, the
// resume cache, the scheduler and the session object.
//
// Threads: client threads start, cancel, pause and resume transfers and change settings; workers
//   and the session's delegate queue use the getters. Every thread the engine's parts start
//   carries the engine's mark (OwnThreadMark, with the engine's address as owner). The teardown
//   runs once, on whichever thread shuts the engine down first, and never on a thread it would
//   wait for (TeardownWait decides); later shutdowns wait for it to end.
// Locks: `mutex` (recursive) guards the scheduler pointer, the registry pointer and the session
//   pointer and the look-up of a transfer by token; it is held only for those look-ups, never
//   while the scheduler, a transfer or the client is called, so a client callback may call back
//   into the engine. The count of operations using the scheduler is atomic, raised under `mutex`;
//   deinit waits for it to fall to zero before it destroys the scheduler, and
//   `schedulerUseMutex_` serves only that wait and its wake (the last use once deinit has begun).
//   Neither mutex is held while the other is taken; `teardownMutex_` serves only the wait of later
//   shutdowns for the end of the first. The members are grouped below by what guards them.
// Callbacks: none of the engine's own; its log lines and assertions are raised with no lock held.
//   Those raised while an operation holds the scheduler are held back until it lets go of it, so
//   that a logging or assert callback on the client's thread may shut the engine down.
// Lifetime: held by the flat interface's shared pointer; freed when the last handle goes. After
//   deinit it has no scheduler and no registry, and every operation that needs them answers
//   VESK_ERROR_INSTANCE_RELEASED.
class VeskEngineImpl : public VeskEngine {
public:
    VeskEngineImpl(const vesk_configuration* configuration, VeskEngineParts parts);
    ~VeskEngineImpl() override;
    VeskEngineImpl(const VeskEngineImpl&) = delete;
    VeskEngineImpl& operator=(const VeskEngineImpl&) = delete;

    void setMultipartUploadThreshold(uint64_t bytes) override;
    uint64_t getMultipartUploadThreshold() override;
    void createNSURLSession() override;
    std::shared_ptr<EngineSession> getSession() override;

    bool canDownloadToMemory(const char* url, vesk_transfer_type type, vesk_error& error) override;
    vesk_error downloadToMemory(const char* url, vesk_transfer_type type, vesk_priority priority, void* context,
                                unsigned long* asyncToken) override;
    vesk_error downloadRangeToMemory(const char* url, uint64_t start, uint64_t length, vesk_transfer_type type,
                                     vesk_priority priority, void* context, unsigned long* asyncToken) override;
    bool canDownloadToFile(const char* url, const char* path, vesk_transfer_type type, vesk_error& error) override;
    vesk_error download(const char* url, const char* path, vesk_transfer_type type, vesk_priority priority,
                        void* context, unsigned long* asyncToken) override;
    vesk_error downloadWithSize(const char* url, const char* path, vesk_transfer_type type, vesk_priority priority,
                                long long size, void* context, unsigned long* asyncToken) override;
    bool canUploadFromFile(vesk_http_verb verb, const char* url, const char* path, vesk_error& error) override;
    vesk_error upload(vesk_http_verb verb, const char* url, const char* path, vesk_transfer_type type,
                      vesk_priority priority, void* context, unsigned long* asyncToken) override;
    bool canUploadFromMemory(vesk_http_verb verb, const char* url, vesk_error& error) override;
    vesk_error uploadFromMemory(vesk_http_verb verb, const char* url, vesk_priority priority, void* context,
                                unsigned long* asyncToken) override;
    vesk_error sendRequest(vesk_http_verb verb, const char* url, vesk_priority priority, bool requestCompression,
                           void* context, unsigned long* asyncToken) override;
    vesk_error cancel(unsigned long asyncToken) override;
    vesk_error pause(unsigned long asyncToken, bool autoResume) override;
    vesk_error resume(unsigned long asyncToken, unsigned long* returnAsyncToken) override;
    uint32_t getDefaultTimeout() override;

    vesk_error registerResponseBodyCallback(vesk_response_body_callback callback) override;
    vesk_error registerErrorCallback(vesk_error_callback callback) override;
    vesk_error registerRequestBodyCallback(vesk_request_body_callback body,
                                           vesk_request_body_content_length_callback contentLength) override;
    vesk_error registerCompletionCallback(vesk_completion_callback callback) override;
    vesk_error registerStatusLineCallback(vesk_status_line_callback callback) override;
    vesk_error registerCancellationCallback(vesk_cancellation_callback callback) override;
    vesk_error registerPausedCallback(vesk_paused_callback callback) override;
    vesk_error registerProgressCallback(vesk_progress_callback callback) override;
    vesk_error registerAddHeaderCallback(vesk_add_header_callback callback) override;
    vesk_error registerAddParametersCallback(vesk_add_parameters_callback callback) override;
    vesk_error registerResponseHeaderCallback(vesk_response_header_callback callback) override;
    vesk_error registerMonitorCallback(vesk_monitor_callback callback) override;
    vesk_error registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback callback) override;
    vesk_error registerSetTimeoutCallback(vesk_set_timeout_callback callback) override;
    vesk_error registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback callback) override;
    vesk_error registerAddChunkHeaderCallback(vesk_add_chunk_header_callback callback) override;
    vesk_error registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback callback) override;
    vesk_error registerSetServerTypeCallback(vesk_set_server_type_callback callback) override;

    ProxyConfig& getProxyConfig() const override;
    vesk_error setSystemProxyCredentials(const char* user, const char* password) override;
    std::shared_ptr<EngineResumeCache> getResumeCache() override;
    vesk_error setTargetDataRates(uint64_t uploadBytesPerSecond, uint64_t downloadBytesPerSecond) override;
    vesk_error setWorkerPoolUpperLimit(unsigned limit) override;
    std::weak_ptr<CallbackRegistry> getCallbackRegistry() override;
    EngineSharedConnection& getSharedConnection() override;
    const vesk_configuration* getConfiguration() override;
    VESKStatsAggregator& getStatsAggregator() override;
    std::weak_ptr<VESKStrategy> getStrategy() override;
    void setMacNetworkStack(bool useNSURL) override;
    bool shouldUseNSURL() override;
    int64_t currentTimeMilliseconds() override;
    void deinit() override;
    vesk_error shutDown() override;
    bool checkRequiredAsyncCallbacks(vesk_error& error) override;

    // Calls the client's error callback with "<code text>\n<message>"; nothing when none is
    // registered. Exceptions of the callback are not caught.
    void notifyErrorCallback(vesk_error code, const std::string& message, void* context);

private:
    // Holds the scheduler in use for one operation; deinit waits until no such use is left.
    class SchedulerUse;

    // The owner of the engine's thread marks and of its shutdowns' record.
    const void* identity() const { return static_cast<const VeskEngine*>(this); }
    // Runs the teardown or waits for its end; refused (VESK_ERROR_OPERATION_ERROR) where it would
    // wait for this thread, unless `mayRefuse` is false.
    vesk_error shutDown(bool mayRefuse);
    // The teardown itself, run once.
    void tearDown();
    std::shared_ptr<CallbackRegistry> registry();
    std::shared_ptr<EngineResumeCache> initResumeCache(bool resumableTransfers);
    bool checkDownload(const char* url, vesk_transfer_type type, vesk_error& error);
    bool checkUpload(vesk_http_verb verb, const char* url, vesk_error& error);
    // Hands a made transfer to the scheduler; the token is written last, so nothing after it can
    // fail and leave a queued transfer reported as refused.
    vesk_error submit(const std::shared_ptr<WorkProvider>& transfer, unsigned long* asyncToken);
    template <typename Register>
    vesk_error registerWith(Register&& doRegister);
    // The road every start operation takes: `check` refuses bad input with its error, then the
    // transfer factory makes the transfer through `make` and it is submitted.
    template <typename Check, typename Make>
    vesk_error startTransfer(unsigned long* asyncToken, Check&& check, Make&& make);
    // Where a token operation looks for its transfer: among all, or among the paused only.
    enum class TokenScope { Any, Paused };
    // The road of cancel, pause and resume: `act` runs on the transfer of `asyncToken`, with the
    // scheduler kept in use meanwhile; `notFound` when the scheduler knows no such transfer.
    template <typename Act>
    vesk_error withTransfer(unsigned long asyncToken, TokenScope scope, vesk_error notFound, Act&& act);

    // --- Fixed at construction, read without a lock ---
    // Set by the constructor, before any handle to the engine exists, and never replaced: every
    // thread that reaches the engine does so through a handle made afterwards, so it sees them
    // whole. The objects behind them guard their own state (the statistics aggregator, the proxy
    // settings, the strategy and the resume cache each lock themselves); the configuration copy is
    // only read, except that deinit frees its base-directory text, which nothing reads after it.
    VeskEngineParts parts_;
    vesk_configuration configuration;
    std::string baseDirectory;
    // Declared before the strategy, which refers to it, so that it is destroyed after it.
    std::unique_ptr<VESKStatsAggregatorImpl> statsAggregator;
    std::unique_ptr<ProxyConfig> proxyConfig;
    std::unique_ptr<EngineSharedConnection> sharedConnection;
    std::shared_ptr<VESKStrategy> strategy;
    std::shared_ptr<EngineResumeCache> resumeCache;
    // The engine counted an opening of the shared log, which its teardown counts down.
    bool logCounted_ = false;

    // --- Atomic: read and written by any thread ---
    std::atomic<uint64_t> multipartUploadThreshold;
    std::atomic<bool> useNSURL;
    // Set once, as the teardown begins (by TeardownWait, under its lock); the settings answer
    // VESK_ERROR_INSTANCE_RELEASED after it.
    std::atomic<bool> deinitialised;

    // --- Guarded by `mutex`: made at construction, taken away by deinit ---
    mutable Mutex mutex;
    std::shared_ptr<CallbackRegistry> callbackRegistry;
    std::unique_ptr<WorkScheduler> scheduler;
    std::shared_ptr<EngineSession> session;

    // --- The operations using the scheduler, which deinit waits for before it destroys the
    // scheduler: raised under `mutex` while the scheduler is there, lowered without a lock; an
    // operation takes no other lock for it unless it is the last one after deinit has begun ---
    std::atomic<int> schedulerUses_{0};
    // Taken only by deinit's wait and by the wake of the last use after deinit has begun.
    std::mutex schedulerUseMutex_;
    std::condition_variable schedulerUnused_;

    // --- The end of the teardown, which later shutdowns wait for ---
    std::mutex teardownMutex_;
    std::condition_variable teardownEnded_;
    bool tornDown_ = false;  // guarded by teardownMutex_
};

}  // namespace vesk
