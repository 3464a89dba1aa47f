/*
 * Stands in for the engine behind a ClientCallbackHandler in tests of the handler alone. It owns a
 * configuration made by VESKUtils::configInit and a CallbackRegistry. It answers only
 * getDefaultTimeout, getConfiguration and getCallbackRegistry from them, and every other
 * VeskEngine override throws std::logic_error naming itself. dropRegistry releases the engine's
 * shared pointer to the registry, so handlers holding the weak pointer from getCallbackRegistry
 * see it expire, unless a test still holds a copy from sharedRegistry.
 */
#pragma once

#include <memory>
#include <stdexcept>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesktest {

// An engine that offers only what a callback handler reads from its engine: the default time-out,
// the configuration and the callback registry. Everything else throws, so a handler that reached
// further would fail its test. Hold it by shared pointer: handlers hand the client a handle to it.
class FakeVeskEngine : public vesk::VeskEngine {
public:
    // A null configuration is passed straight to configInit, as a given one is, and the engine
    // keeps the result by value.
    explicit FakeVeskEngine(const vesk_configuration* configuration = nullptr)
        : configuration_(vesk::VESKUtils::configInit(configuration)),
          registry_(std::make_shared<vesk::CallbackRegistry>()) {}
    // configClean releases what configInit set up in configuration_, so the pointer from
    // getConfiguration must not be used after the engine is destroyed.
    ~FakeVeskEngine() override { vesk::VESKUtils::configClean(&configuration_); }

    // Must not be called after dropRegistry, which leaves registry_ empty.
    vesk::CallbackRegistry& registry() { return *registry_; }
    // A test that keeps this pointer keeps the registry alive past dropRegistry, so the handlers'
    // weak pointers do not expire.
    std::shared_ptr<vesk::CallbackRegistry> sharedRegistry() { return registry_; }
    // What an engine shutdown does to the handlers: the registry goes.
    void dropRegistry() { registry_.reset(); }

    // Both this setter and the getter throw. Like every throwing override below, they fail a test
    // with an exception whose message names the method.
    void setMultipartUploadThreshold(uint64_t) override {
        throw std::logic_error("setMultipartUploadThreshold is not part of this fake");
    }
    uint64_t getMultipartUploadThreshold() override {
        throw std::logic_error("getMultipartUploadThreshold is not part of this fake");
    }
    // createNSURLSession and getSession both throw, so no session exists behind this engine.
    void createNSURLSession() override { throw std::logic_error("createNSURLSession is not part of this fake"); }
    std::shared_ptr<vesk::EngineSession> getSession() override {
        throw std::logic_error("getSession is not part of this fake");
    }
    bool canDownloadToMemory(const char*, vesk_transfer_type, vesk_error&) override {
        throw std::logic_error("canDownloadToMemory is not part of this fake");
    }
    // The start operations throw before writing their unsigned long out-parameter, so no async
    // token is ever given out.
    vesk_error downloadToMemory(const char*, vesk_transfer_type, vesk_priority, void*, unsigned long*) override {
        throw std::logic_error("downloadToMemory is not part of this fake");
    }
    vesk_error downloadRangeToMemory(const char*, uint64_t, uint64_t, vesk_transfer_type, vesk_priority, void*,
                                     unsigned long*) override {
        throw std::logic_error("downloadRangeToMemory is not part of this fake");
    }
    bool canDownloadToFile(const char*, const char*, vesk_transfer_type, vesk_error&) override {
        throw std::logic_error("canDownloadToFile is not part of this fake");
    }
    vesk_error download(const char*, const char*, vesk_transfer_type, vesk_priority, void*, unsigned long*) override {
        throw std::logic_error("download is not part of this fake");
    }
    vesk_error downloadWithSize(const char*, const char*, vesk_transfer_type, vesk_priority, long long, void*,
                                unsigned long*) override {
        throw std::logic_error("downloadWithSize is not part of this fake");
    }
    bool canUploadFromFile(vesk_http_verb, const char*, const char*, vesk_error&) override {
        throw std::logic_error("canUploadFromFile is not part of this fake");
    }
    vesk_error upload(vesk_http_verb, const char*, const char*, vesk_transfer_type, vesk_priority, void*,
                      unsigned long*) override {
        throw std::logic_error("upload is not part of this fake");
    }
    bool canUploadFromMemory(vesk_http_verb, const char*, vesk_error&) override {
        throw std::logic_error("canUploadFromMemory is not part of this fake");
    }
    vesk_error uploadFromMemory(vesk_http_verb, const char*, vesk_priority, void*, unsigned long*) override {
        throw std::logic_error("uploadFromMemory is not part of this fake");
    }
    vesk_error sendRequest(vesk_http_verb, const char*, vesk_priority, bool, void*, unsigned long*) override {
        throw std::logic_error("sendRequest is not part of this fake");
    }
    // cancel, pause and resume take an async token. Since no start succeeds there is none to act
    // on, and each throws.
    vesk_error cancel(unsigned long) override { throw std::logic_error("cancel is not part of this fake"); }
    vesk_error pause(unsigned long, bool) override { throw std::logic_error("pause is not part of this fake"); }
    vesk_error resume(unsigned long, unsigned long*) override {
        throw std::logic_error("resume is not part of this fake");
    }
    // The one value read directly from the configuration: whatever configInit left in
    // defaultTimeout.
    uint32_t getDefaultTimeout() override { return configuration_.defaultTimeout; }
    // Registering callbacks on this engine throws, so callbacks can reach the registry only
    // through registry() or sharedRegistry().
    vesk_error registerResponseBodyCallback(vesk_response_body_callback) override {
        throw std::logic_error("registerResponseBodyCallback is not part of this fake");
    }
    vesk_error registerErrorCallback(vesk_error_callback) override {
        throw std::logic_error("registerErrorCallback is not part of this fake");
    }
    vesk_error registerRequestBodyCallback(vesk_request_body_callback,
                                           vesk_request_body_content_length_callback) override {
        throw std::logic_error("registerRequestBodyCallback is not part of this fake");
    }
    vesk_error registerCompletionCallback(vesk_completion_callback) override {
        throw std::logic_error("registerCompletionCallback is not part of this fake");
    }
    vesk_error registerStatusLineCallback(vesk_status_line_callback) override {
        throw std::logic_error("registerStatusLineCallback is not part of this fake");
    }
    vesk_error registerCancellationCallback(vesk_cancellation_callback) override {
        throw std::logic_error("registerCancellationCallback is not part of this fake");
    }
    vesk_error registerPausedCallback(vesk_paused_callback) override {
        throw std::logic_error("registerPausedCallback is not part of this fake");
    }
    vesk_error registerProgressCallback(vesk_progress_callback) override {
        throw std::logic_error("registerProgressCallback is not part of this fake");
    }
    vesk_error registerAddHeaderCallback(vesk_add_header_callback) override {
        throw std::logic_error("registerAddHeaderCallback is not part of this fake");
    }
    vesk_error registerAddParametersCallback(vesk_add_parameters_callback) override {
        throw std::logic_error("registerAddParametersCallback is not part of this fake");
    }
    vesk_error registerResponseHeaderCallback(vesk_response_header_callback) override {
        throw std::logic_error("registerResponseHeaderCallback is not part of this fake");
    }
    vesk_error registerMonitorCallback(vesk_monitor_callback) override {
        throw std::logic_error("registerMonitorCallback is not part of this fake");
    }
    vesk_error registerSSLCertificatePolicyCallback(vesk_ssl_certificate_policy_callback) override {
        throw std::logic_error("registerSSLCertificatePolicyCallback is not part of this fake");
    }
    vesk_error registerSetTimeoutCallback(vesk_set_timeout_callback) override {
        throw std::logic_error("registerSetTimeoutCallback is not part of this fake");
    }
    vesk_error registerSetTimeoutResourceCallback(vesk_set_timeout_resource_callback) override {
        throw std::logic_error("registerSetTimeoutResourceCallback is not part of this fake");
    }
    vesk_error registerAddChunkHeaderCallback(vesk_add_chunk_header_callback) override {
        throw std::logic_error("registerAddChunkHeaderCallback is not part of this fake");
    }
    vesk_error registerChunkErrorRetryCallback(vesk_chunk_error_retry_callback) override {
        throw std::logic_error("registerChunkErrorRetryCallback is not part of this fake");
    }
    vesk_error registerSetServerTypeCallback(vesk_set_server_type_callback) override {
        throw std::logic_error("registerSetServerTypeCallback is not part of this fake");
    }
    // Declared to return a reference, but throws before any reference exists.
    vesk::ProxyConfig& getProxyConfig() const override {
        throw std::logic_error("getProxyConfig is not part of this fake");
    }
    vesk_error setSystemProxyCredentials(const char*, const char*) override {
        throw std::logic_error("setSystemProxyCredentials is not part of this fake");
    }
    // Throws rather than returning a null pointer, so the caller cannot go on without a cache.
    std::shared_ptr<vesk::EngineResumeCache> getResumeCache() override {
        throw std::logic_error("getResumeCache is not part of this fake");
    }
    vesk_error setTargetDataRates(uint64_t, uint64_t) override {
        throw std::logic_error("setTargetDataRates is not part of this fake");
    }
    // Data rates and the worker pool limit are engine settings this fake does not keep; both
    // setters throw.
    vesk_error setWorkerPoolUpperLimit(unsigned) override {
        throw std::logic_error("setWorkerPoolUpperLimit is not part of this fake");
    }
    // Converts registry_ to a weak pointer on each call. Once dropRegistry has run and no
    // sharedRegistry copy remains, lock() on it yields null.
    std::weak_ptr<vesk::CallbackRegistry> getCallbackRegistry() override { return registry_; }
    vesk::EngineSharedConnection& getSharedConnection() override {
        throw std::logic_error("getSharedConnection is not part of this fake");
    }
    // Points into this object, so the pointer stays valid only as long as the engine does.
    const vesk_configuration* getConfiguration() override { return &configuration_; }
    vesk::VESKStatsAggregator& getStatsAggregator() override {
        throw std::logic_error("getStatsAggregator is not part of this fake");
    }
    std::weak_ptr<vesk::VESKStrategy> getStrategy() override {
        throw std::logic_error("getStrategy is not part of this fake");
    }
    // The network stack choice is not modelled: both the setter and shouldUseNSURL throw.
    void setMacNetworkStack(bool) override { throw std::logic_error("setMacNetworkStack is not part of this fake"); }
    bool shouldUseNSURL() override { throw std::logic_error("shouldUseNSURL is not part of this fake"); }
    // Throws, so a handler path that reaches engine teardown fails its test.
    void deinit() override { throw std::logic_error("deinit is not part of this fake"); }
    // Throws without touching its vesk_error argument.
    bool checkRequiredAsyncCallbacks(vesk_error&) override {
        throw std::logic_error("checkRequiredAsyncCallbacks is not part of this fake");
    }

private:
    // Initialised by configInit and cleaned by configClean in the destructor; nothing else changes
    // it.
    vesk_configuration configuration_;
    // Shared so that handlers can hold weak pointers to it; dropRegistry empties this pointer.
    std::shared_ptr<vesk::CallbackRegistry> registry_;
};

}  // namespace vesktest
