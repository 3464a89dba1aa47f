#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "analytics/VESKContext.h"

namespace analytics {

class PendingRequestMap;

// The context of one analytics request.
// Threads: filled in on the sending thread before the request starts; then the engine's workers
//   call the handlers, one at a time for this request (the engine orders them), possibly on
//   different workers. The token and the cleared mark may be touched by the sender and a worker
//   at once (the first callback can come before the sender has the token), so they are atomic.
// Locks: mutex_ guards responseCompleted_ only; it is a leaf and nothing is called under it.
// Callbacks: none; it calls only into its pending-request map.
// Lifetime: owned by the pending-request map entry (and the sender until it has stored that
//   entry). It refers to the map weakly and never to the client, so a worker finishing a request
//   can never become the last owner of the client and its engine.
class VESKContextImpl : public VESKContext {
public:
    static constexpr uint32_t kDefaultRetryCount = 3;
    // The response is only logged; a server cannot make us hold more than this of it.
    static constexpr size_t kMaxStoredResponseBytes = 64 * 1024;
    // Names and values that do not fit an engine pair are skipped, not cut.
    static constexpr size_t kMaxNameBytes = sizeof(vesk_pair::key);
    static constexpr size_t kMaxValueBytes = sizeof(vesk_pair::value);
    static constexpr int kCompletionWaitSeconds = 360;

    VESKContextImpl(std::weak_ptr<PendingRequestMap> pendingRequests, uint32_t timeout);
    ~VESKContextImpl() override;

    void handleResponseBody(vesk_engine_handle engine, uint64_t offset, const void* data, uint64_t length) override;
    void handleResponseHeader(vesk_engine_handle engine, vesk_const_char_pair* headers, uint32_t count) override;
    void handleRequestBody(vesk_engine_handle engine, uint64_t offset, void* buffer, uint64_t& length,
                           uint64_t maximum) override;
    void handleRequestBodyContentLength(vesk_engine_handle engine, uint64_t& length) override;
    void handleError(vesk_engine_handle engine, vesk_error error, const char* message) override;
    void handleProgress(vesk_engine_handle engine, uint64_t bytesSoFar, uint64_t expectedLength) override;
    void handleMonitor(vesk_engine_handle engine, vesk_monitor_callback_selector selector, const void* data,
                       uint64_t length) override;
    void handleContentLength(vesk_engine_handle engine, uint64_t length) override;
    void handleCompletion(vesk_engine_handle engine) override;
    void handleStatusLine(vesk_engine_handle engine, const char* httpVersion, vesk_http_status status,
                          const char* reason) override;
    void handleCancellation(vesk_engine_handle engine) override;
    void handlePaused(vesk_engine_handle engine) override;
    void handleAddHeader(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t& count) override;
    void handleAddChunkHeader(vesk_engine_handle engine, vesk_chunk_type type, const char* url, uint32_t chunkNumber,
                              vesk_pair* pairs, uint32_t capacity, uint32_t& count) override;
    void handleAddParameters(vesk_engine_handle engine, vesk_pair* pairs, uint32_t capacity, uint32_t& count) override;
    void handleAuth(vesk_engine_handle engine, vesk_pair& credentials) override;
    void handleSslCertificatePolicy(vesk_engine_handle engine, const char* url, int& policy) override;
    void handleSetTimeout(vesk_engine_handle engine, uint32_t& seconds) override;
    int handleChunkErrorRetry(vesk_engine_handle engine, vesk_chunk_type type, uint32_t chunkNumber, vesk_error error,
                              vesk_http_status status, const char* message) override;

    void addHeader(const std::string& name, const std::string& value) override;
    void addChunkHeader(vesk_chunk_type type, const std::string& name, const std::string& value) override;
    void addParameter(const std::string& name, const std::string& value) override;
    void clearResponse() override;
    void clearMemoryBuffer() override;
    void setMemoryBuffer(std::string body) override;
    void setToken(unsigned long token) override;
    void setResponseStatus(vesk_http_status status) override;

    bool waitforcompletion() override;

    std::map<std::string, std::string> getHeaders() const override;
    std::map<std::string, std::string> getResponseHeaders() const override;
    vesk_http_status getStatus() const override;
    vesk_error getError() const override;
    std::string getErrorDescp() const override;
    std::string getResponse() const override;
    std::string getRequestBody() const override;
    bool wasCancelled() const override;
    uint32_t getRetryCount() const override;
    unsigned long getToken() const override;
    bool isResponseCompleted() const override;

    void clearContext() override;
    // True once clearContext has run. The sender checks it after storing the map entry: a request
    // that ended before the entry existed could not remove it itself.
    bool isContextCleared() const { return cleared_.load(); }

    // Writes the pairs of `values` in name order into `pairs` (at most `capacity` of them) and sets
    // `count`. A name of kMaxNameBytes or more, or a value of kMaxValueBytes or more, is not
    // written; its field keeps what it held.
    static void copyNamedValues(const std::map<std::string, std::string>& values, vesk_pair* pairs, uint32_t capacity,
                                uint32_t& count);

private:
    void markResponseCompleted();

    // Written by the sender before the request starts, read by workers afterwards.
    std::map<std::string, std::string> parameters_;
    std::map<std::string, std::string> headers_;
    std::multimap<vesk_chunk_type, std::pair<std::string, std::string>> chunkHeaders_;
    std::string requestBody_;
    const uint32_t timeout_;

    // Written and read by the request's callbacks.
    std::map<std::string, std::string> responseHeaders_;
    uint32_t retryCount_ = kDefaultRetryCount;
    bool cancelled_ = false;
    vesk_http_status status_ = 0;
    vesk_error error_ = VESK_ERROR_NONE;
    std::string errorDescription_;
    std::string response_;

    // Shared between the sender and the workers.
    std::atomic<unsigned long> token_{0};
    std::atomic<bool> cleared_{false};

    mutable std::mutex mutex_;
    std::condition_variable condition_;
    bool responseCompleted_ = false;  // guarded by mutex_

    const std::weak_ptr<PendingRequestMap> pendingRequests_;
};

}  // namespace analytics
