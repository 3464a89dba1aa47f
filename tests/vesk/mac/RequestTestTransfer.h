#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/mac/Request.h"
#include "vesk/mac/RequestFactory.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

namespace requesttest {

// A body of `size` letters in a pattern that does not repeat within a block, so that a block lost,
// repeated or moved shows.
inline std::string patterned(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

// A client callback handler without an engine: it serves a request body from a string in the
// slices the request asks for and records every response-body block.
class RecordingCallbackHandler : public vesk::ClientCallbackHandler {
public:
    RecordingCallbackHandler()
        : vesk::ClientCallbackHandler(nullptr, std::weak_ptr<vesk::CallbackRegistry>(), nullptr) {}

    void invokeResponseBodyCallback(uint64_t offset, const void* data, uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        bodyBlocks.emplace_back(offset, std::string(static_cast<const char*>(data), length));
    }
    void invokeRequestBodyContentLengthCallback(uint64_t* length) override {
        ++lengthAsked;
        *length = claimedLength;
    }
    void invokeRequestBodyCallback(uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum) override {
        const uint64_t available = offset < requestBody.size() ? requestBody.size() - offset : 0;
        *length = std::min(available, maximum);
        if (*length > 0) std::memcpy(buffer, requestBody.data() + offset, *length);
    }

    // The response body as the client saw it, block by block placed at its offset.
    std::string body() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& [offset, data] : bodyBlocks) {
            if (out.size() < offset + data.size()) out.resize(offset + data.size());
            out.replace(offset, data.size(), data);
        }
        return out;
    }

    std::string requestBody;
    uint64_t claimedLength = 0;
    std::atomic<int> lengthAsked{0};
    std::vector<std::pair<uint64_t, std::string>> bodyBlocks;

private:
    std::mutex mutex_;
};

// A transfer reduced to what a request asks of it: its answers are plain fields a test sets before
// starting the request, and it records what the request hands back.
class RequestTestTransfer : public vesk::AbstractTransfer {
public:
    // --- answers ---
    std::string url;
    PairList headers;
    PairList parameters;
    uint32_t timeoutSeconds = 30;
    bool compression = false;
    bool chunkingAllowed = false;
    bool rangeTransfer = false;
    bool validateChain = true;
    vesk::VeskRange requestRange;
    uint64_t downloadRate = 0;
    uint64_t uploadRate = 0;
    uint32_t maxWorkers = 4;
    bool persistentConnections = false;
    uint32_t timeoutResourceSeconds = 0;
    // The session stack's session; the transfer asks for that stack when it has one.
    std::shared_ptr<vesk::EngineSession> session;
    std::atomic<bool> cancelled{false};
    std::shared_ptr<vesk::Mutex> fileHandleMutex = std::make_shared<vesk::Mutex>();
    // The answer to a failed chunk's retry question.
    bool retryChunks = false;
    // When set, the status filter (it may throw, as a transfer's own code could).
    std::function<vesk_http_status(vesk_http_status)> statusFilter;
    // When set, runs as the parameters are asked for (it may throw, as a transfer's own code could).
    std::function<void()> whenParametersAsked;

    // --- records ---
    std::vector<int> statuses;
    std::vector<std::string> reasonPhrases;
    std::vector<std::string> versions;
    std::vector<PairList> headerLists;
    std::vector<std::shared_ptr<vesk::VeskError>> errors;
    // The chunk numbers whose failure the request offered for a retry.
    std::vector<int> retryAsks;
    uint64_t bytesDown = 0;
    uint64_t bytesUp = 0;
    uint64_t largestDownloadSlice = 0;
    uint64_t largestUploadSlice = 0;

    // AbstractTransfer
    std::shared_ptr<vesk::EngineSession> getSessionPtr() override { return session; }
    void copyRequestParameters(PairList& params) override {
        if (whenParametersAsked) whenParametersAsked();
        params.insert(params.end(), parameters.begin(), parameters.end());
    }
    std::string getUrl() override { return url; }
    void notifyError(std::shared_ptr<vesk::VeskError> error) override { errors.push_back(std::move(error)); }
    vesk::EngineSharedConnection& getSharedConnection() override { std::abort(); }
    void getSecureProxyCredentials(std::map<std::string, std::string>&) override {}
    bool hasSecureProxyCredentials() override { return false; }
    bool shouldValidateCertificateChain() override { return validateChain; }
    PairList getRequestHeaders() override { return headers; }
    void getChunkHeaders(const char*, unsigned, PairList&) override {}
    vesk::VESKStatsAggregator& getStatsAggregator() override { std::abort(); }
    vesk::ProxyConfig& getProxyConfig() const override { return proxyConfig_; }
    std::string getEtag() override { return {}; }
    std::string getLastModified() override { return {}; }
    vesk::VeskRange getRequestRange() override { return requestRange; }
    vesk::MimeSourceFactory* getMimeSourceFactory() override { return nullptr; }
    std::shared_ptr<vesk::EngineResumeCache> getResumeCache() override { return nullptr; }
    std::string getCustomContentType() const override { return {}; }
    bool isChunkingAllowed() override { return chunkingAllowed; }
    uint32_t getTimeout() override { return timeoutSeconds; }
    uint32_t getTimeoutResource() override { return timeoutResourceSeconds; }
    void setAbsoluteFilePath(std::string) override {}
    std::string getAbsoluteFilePath() override { return {}; }
    vesk_chunk_type getChunkType() override { return vesk_chunk_type{}; }
    vesk_http_status filterHttpStatus(vesk_http_status status) override {
        return statusFilter ? statusFilter(status) : status;
    }
    bool retryChunkError(int chunk, std::shared_ptr<vesk::VeskError>, std::shared_ptr<vesk::VeskHTTPError>) override {
        retryAsks.push_back(chunk);
        return retryChunks;
    }
    void dataTransferred(uint64_t bytes, bool upload) override {
        (upload ? bytesUp : bytesDown) += bytes;
        uint64_t& largest = upload ? largestUploadSlice : largestDownloadSlice;
        largest = std::max(largest, bytes);
    }
    void processResponseHeaders(vesk::Request*, const PairList& list, bool, const char*) override {
        headerLists.push_back(list);
    }
    void processResponseStatus(vesk::Request*, const char* httpVersion, vesk_http_status status,
                               const char* reasonPhrase) override {
        versions.emplace_back(httpVersion);
        statuses.push_back(status);
        reasonPhrases.emplace_back(reasonPhrase);
    }
    uint32_t getActiveWorkCount() override { return 1; }
    bool isRangeTransfer() const override { return rangeTransfer; }
    bool usePersistentConnections() const override { return persistentConnections; }
    bool shouldRequestCompression() const override { return compression; }
    uint64_t getTargetDownloadDataRate() const override { return downloadRate; }
    uint64_t getTargetUploadDataRate() const override { return uploadRate; }
    uint32_t getMaxWorkerThreadCount() const override { return maxWorkers; }
    uint32_t getActiveTransferLimit() const override { return 1; }
    std::shared_ptr<vesk::Mutex> getFileHandleMutex() const override { return fileHandleMutex; }
    bool getTryNSUrlImplementationEnabled() const override { return session != nullptr; }
    bool wasCancelledDueToError() override { return false; }
    void setRequestRange(vesk::VeskRange range) override { requestRange = range; }
    bool isCancellable() override { return true; }
    bool suppressResponseHeaders(bool) override { return false; }
    void processResponseHeader(vesk::Request*, const std::pair<std::string, std::string>&) override {}

    // WorkProvider
    vesk::Work* getNextWork() override { return nullptr; }
    bool onFinish(vesk::Work*) override { return false; }
    bool isFinished() override { return false; }
    vesk_error cancel(bool) override {
        cancelled = true;
        return VESK_ERROR_NONE;
    }
    bool pause(bool) override { return false; }
    bool wasCancelled() override { return cancelled.load(); }
    bool isPausing() override { return false; }
    void resetIsPausing() override {}
    uint32_t getAvailableWorkCount() override { return 0; }
    unsigned long getAsyncToken() override { return 0; }
    void setAsyncToken(unsigned long) override {}
    bool isSendRequest() override { return true; }
    vesk_priority getPriority() override { return vesk_priority{}; }
    bool shouldAutoResume() override { return false; }
    void addMonitoredData(vesk_monitor_callback_selector, void*, uint64_t) override {}

private:
    mutable vesk::ProxyConfig proxyConfig_;
};

// Makes the request a transfer would make for `operation` (through the factory, with `range` when
// there is one) and runs it to its end on the calling thread.
inline std::unique_ptr<vesk::Request> runRequest(const std::shared_ptr<RequestTestTransfer>& transfer,
                                                 const std::shared_ptr<RecordingCallbackHandler>& handler,
                                                 vesk_http_verb verb, const std::string& url,
                                                 vesk::Request::OperationType operation, const std::string& localPath,
                                                 std::optional<vesk::VeskNumberedRange> range = std::nullopt) {
    transfer->url = url;
    vesk::Work* work =
        range ? vesk::RequestFactory::createRangeRequest(transfer, verb, url, operation, localPath, *range, false,
                                                         handler)
              : vesk::RequestFactory::createRequest(transfer, verb, url, operation, localPath, false, handler);
    std::unique_ptr<vesk::Request> request(static_cast<vesk::Request*>(work));
    request->startWork();
    return request;
}

}  // namespace requesttest
