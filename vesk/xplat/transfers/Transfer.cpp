/*
 * Implements what every transfer shares: the cancel, pause and error flags under one lock, the
 * list of running requests under another, and request metadata (headers, range, lengths, path,
 * ETag, upload framing) under a third. Requests call in from workers to ask for headers,
 * credentials and timeouts and to report status, headers, progress and errors, while the client's
 * answers come through the callback handler. The first error sticks and starts a silent cancel
 * that stops every running request. At the end a subclass calls takeFinalNotification once to
 * choose the outcome, then deliverFinalNotification to tell the client.
 */
#include "vesk/xplat/transfers/Transfer.h"

#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"

#include <utility>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/ProxyConfig.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesk {

namespace {

// What a transfer answers when its strategy is gone (engine shutdown).
constexpr uint32_t kFallbackMaxWorkerThreadCount = 2;

}  // namespace

// Only the engine's stack choice and the start time are read here; configuration, strategy, proxy
// and statistics are asked of the engine again on each call.
Transfer::Transfer(VeskEngine& engine, EngineSharedConnection& connection, std::string url, vesk_transfer_type type,
                   vesk_priority priority, std::shared_ptr<ClientCallbackHandler> handler)
    : engine_(engine),
      sharedConnection_(connection),
      callbackHandler_(std::move(handler)),
      url_(std::move(url)),
      priority_(priority),
      // Read once: a later change of the engine's choice must not split one transfer's requests
      // between the two stacks.
      trySessionStack_(engine.shouldUseNSURL()),
      fileHandleMutex_(std::make_shared<Mutex>()),
      transferType_(type),
      startTime_(engine.currentTimeMilliseconds()) {}

// Clearing the list deletes every request still listed, since each entry owns its unit.
Transfer::~Transfer() {
    {
        MutexGuard guard(activeWorkMutex_);
        activeWork_.clear();
    }
    // The requests, which ask the factory for bodies and headers, are gone first.
    MutexGuard guard(metadataMutex_);
    mimeSourceFactory_.reset();
}

// Decides in this order: a transfer whose final notification is made answers by what that
// notification was; a client cancel of a transfer that is not yet cancelled, has no error and is
// not cancellable is refused; then the handler says whether this is the first cancellation. Only a
// first one sets cancelled_ and stops the running requests, which happens after the flag lock is
// released.
vesk_error Transfer::cancel(bool suppressNotification) {
    MutexGuard guard(flagMutex_);
    if (finalNotificationMade_) {
        // The outcome is told already; only a transfer that ended as cancelled "already was".
        return finalNotification_ == FinalNotification::Cancellation ? VESK_ERROR_CANCELLED
                                                                     : VESK_ERROR_NOT_CANCELLABLE;
    }
    // A silent cancel, or one after an error or an earlier cancel, skips the cancellable check, so
    // notifyError can always stop the running requests.
    if (!cancelled_ && !suppressNotification && lastError_ == nullptr && !isCancellable()) {
        return VESK_ERROR_NOT_CANCELLABLE;
    }
    // False from the handler counts as already cancelled; cancelled_ and the requests are left
    // alone.
    if (!callbackHandler_->setCancelled(suppressNotification)) {
        return VESK_ERROR_CANCELLED;
    }
    cancelled_ = true;
    guard.unlock();
    cancelActiveWork();
    return VESK_ERROR_NONE;
}

// Example: the client calls pause(false), then a chunk retry calls pause(true): the second finds
// wasPausing true, keeps autoResume_ at false && true = false, and answers false. In the other
// order the retry sets true and the client's call lowers it to false.
bool Transfer::pause(bool autoResume) {
    MutexGuard guard(flagMutex_);
    const bool wasPausing = pausing_;
    pausing_ = true;
    // A pause that joins one under way resumes by itself only if both would: a chunk retry's
    // automatic pause never undoes the client's.
    autoResume_ = wasPausing ? autoResume_ && autoResume : autoResume;
    return !wasPausing;
}

bool Transfer::wasCancelled() {
    MutexGuard guard(flagMutex_);
    return cancelled_;
}

bool Transfer::isPausing() {
    MutexGuard guard(flagMutex_);
    return pausing_;
}

// autoResume_ is left as it was; the next pause that starts a pause overwrites it.
void Transfer::resetIsPausing() {
    MutexGuard guard(flagMutex_);
    pausing_ = false;
}

unsigned long Transfer::getAsyncToken() { return asyncToken_.load(); }

void Transfer::setAsyncToken(unsigned long token) { asyncToken_.store(token); }

bool Transfer::isSendRequest() { return false; }

vesk_priority Transfer::getPriority() { return priority_; }

bool Transfer::shouldAutoResume() {
    MutexGuard guard(flagMutex_);
    return autoResume_;
}

void Transfer::addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t size) {
    callbackHandler_->invokeMonitorCallback(selector, data, size);
}

std::shared_ptr<EngineSession> Transfer::getSessionPtr() { return engine_.getSession(); }

// Appends the client's parameters after those already in `params`; nothing is removed or
// deduplicated.
void Transfer::copyRequestParameters(PairList& params) {
    const PairList fromClient = callbackHandler_->invokeAddParametersCallback();
    params.insert(params.end(), fromClient.begin(), fromClient.end());
}

std::string Transfer::getUrl() { return url_; }

// A null error is asserted and otherwise ignored. Only the first error is kept; a later one
// returns without cancelling again. The cancel runs after the flag lock is released and with
// notification suppressed, so that wasCancelledDueToError holds and the final notification reports
// this error rather than a cancellation.
void Transfer::notifyError(std::shared_ptr<VeskError> error) {
    VESK_ASSERT(error.get());
    if (error == nullptr) {
        return;
    }
    {
        MutexGuard guard(flagMutex_);
        if (lastError_ != nullptr) {
            return;
        }
        // Example: a transfer made at 1000 ms that fails at 1450 ms stamps 450 ms on its error.
        error->setTimeDiff(static_cast<long>(engine_.currentTimeMilliseconds() - startTime_));
        lastError_ = std::move(error);
    }
    cancel(true);
}

EngineSharedConnection& Transfer::getSharedConnection() { return sharedConnection_; }

// Adds nothing when the proxy has no user; otherwise the password is stored under the user name,
// replacing any earlier entry for it.
void Transfer::getSecureProxyCredentials(std::map<std::string, std::string>& credentials) {
    std::string user;
    std::string password;
    engine_.getProxyConfig().getCredentials(user, password);
    if (!user.empty()) {
        credentials[user] = password;
    }
}

bool Transfer::hasSecureProxyCredentials() { return engine_.getProxyConfig().hasCredentials(); }

bool Transfer::shouldValidateCertificateChain() { return callbackHandler_->invokeShouldValidateCertificateChain(url_); }

// The first non-empty list built is cached and returned as a copy thereafter. The cache is checked
// again after the callback, so when two workers race the first to store wins and the other's list
// is dropped. An empty result is not cached, so the client callback runs again on the next call.
Transfer::PairList Transfer::getRequestHeaders() {
    {
        MutexGuard guard(metadataMutex_);
        if (!requestHeaders_.empty()) {
            return requestHeaders_;
        }
    }
    // Asked outside the lock: the handler may run the client's function.
    const PairList fromClient = callbackHandler_->invokeRequestHeadersCallback();
    MutexGuard guard(metadataMutex_);
    if (requestHeaders_.empty()) {
        processHeaders(fromClient, requestHeaders_);
    }
    return requestHeaders_;
}

void Transfer::getChunkHeaders(const char*, unsigned, PairList&) {}

VESKStatsAggregator& Transfer::getStatsAggregator() { return engine_.getStatsAggregator(); }

ProxyConfig& Transfer::getProxyConfig() const { return engine_.getProxyConfig(); }

std::string Transfer::getEtag() {
    MutexGuard guard(metadataMutex_);
    return etag_;
}

std::string Transfer::getLastModified() {
    MutexGuard guard(metadataMutex_);
    return lastModified_;
}

VeskRange Transfer::getRequestRange() {
    MutexGuard guard(metadataMutex_);
    return requestRange_;
}

MimeSourceFactory* Transfer::getMimeSourceFactory() {
    MutexGuard guard(metadataMutex_);
    return mimeSourceFactory_.get();
}

// Built in three steps so that no lock is held while the client's header callback or the factory's
// creation runs; two racing callers may both build a factory, and the one stored first is kept
// while the other's is destroyed.
void Transfer::initMimeSourceFactory(vesk_server_type serverType) {
    {
        MutexGuard guard(metadataMutex_);
        if (mimeSourceFactory_) {
            return;
        }
    }
    // The client's headers are asked first, so that its header callback has run before the
    // factory exists.
    getRequestHeaders();
    std::unique_ptr<MimeSourceFactory> factory =
        MimeSourceFactory::create(serverType, getResumeCache(), getAbsoluteFilePath(), framingResumability(),
                                  engine_.getMultipartUploadThreshold(), url_);
    MutexGuard guard(metadataMutex_);
    if (!mimeSourceFactory_) {
        mimeSourceFactory_ = std::move(factory);
    }
}

void Transfer::setMimeSourceFactoryForTest(std::unique_ptr<MimeSourceFactory> factory) {
    MutexGuard guard(metadataMutex_);
    mimeSourceFactory_ = std::move(factory);
}

// A missing configuration counts as 0.
int Transfer::framingResumability() {
    const vesk_configuration* configuration = engine_.getConfiguration();
    return configuration != nullptr ? configuration->resumableTransfers : 0;
}

std::shared_ptr<EngineResumeCache> Transfer::getResumeCache() { return engine_.getResumeCache(); }

std::string Transfer::getCustomContentType() const {
    MutexGuard guard(metadataMutex_);
    return customContentType_;
}

uint32_t Transfer::getTimeout() { return callbackHandler_->invokeSetTimeoutCallback(); }

uint32_t Transfer::getTimeoutResource() { return callbackHandler_->invokeSetTimeoutResourceCallback(); }

void Transfer::setAbsoluteFilePath(std::string path) {
    MutexGuard guard(metadataMutex_);
    absoluteFilePath_ = std::move(path);
}

std::string Transfer::getAbsoluteFilePath() {
    MutexGuard guard(metadataMutex_);
    return absoluteFilePath_;
}

// The status passes through unchanged; the call only counts one more response for
// haveResponsesForAllActiveWork.
vesk_http_status Transfer::filterHttpStatus(vesk_http_status status) {
    incrementResponsesFromActiveWork();
    return status;
}

// No chunk is retried at this level: false leaves the error to stand.
bool Transfer::retryChunkError(int, std::shared_ptr<VeskError>, std::shared_ptr<VeskHTTPError>) { return false; }

// Each block of bytes goes both to the client's progress callback and to the engine's statistics
// for the given direction.
void Transfer::dataTransferred(uint64_t bytes, bool upload) {
    callbackHandler_->invokeProgressCallback(bytes, false);
    engine_.getStatsAggregator().recordChunk(bytes, upload);
}

// Each header first goes through the per-header hook, then to the client unless the kind
// suppresses it. The request ids are logged only when an Azure id is present or both Amazon ids
// are; a lone Amazon id logs nothing. With both kinds present the Azure line is chosen, and for a
// repeated header the last value is logged.
void Transfer::processResponseHeaders(Request* request, const PairList& headers, bool isErrorResponse,
                                      const char* url) {
    for (const auto& header : headers) {
        processResponseHeader(request, header);
    }
    if (!suppressResponseHeaders(isErrorResponse)) {
        callbackHandler_->invokeResponseHeaderCallback(headers, isErrorResponse);
    }
    bool haveAmzId = false;
    bool haveAmzRequestId = false;
    bool haveAzureRequestId = false;
    std::string amzId;
    std::string amzRequestId;
    std::string azureRequestId;
    for (const auto& [name, value] : headers) {
        if (VeskHttpUtils::isHttpHeader(name, vesk_http::X_AMAZON_RESPONSE_AMZ_ID)) {
            haveAmzId = true;
            amzId = value;
        } else if (VeskHttpUtils::isHttpHeader(name, vesk_http::X_AMAZON_RESPONSE_REQUEST_ID)) {
            haveAmzRequestId = true;
            amzRequestId = value;
        } else if (VeskHttpUtils::isHttpHeader(name, vesk_http::X_AZURE_RESPONSE_REQUEST_ID)) {
            haveAzureRequestId = true;
            azureRequestId = value;
        }
    }
    if (!haveAzureRequestId && !(haveAmzId && haveAmzRequestId)) {
        return;
    }
    // Part URLs of cloud stores carry their access token in the query.
    const std::string loggedUrl = VESKUtils::urlWithoutQuery(url != nullptr ? url : "");
    if (haveAzureRequestId) {
        VESK_LOG_INFO("Component Chunk URL: %s, azure x-ms-request-id: %s", loggedUrl.c_str(), azureRequestId.c_str());
    } else {
        VESK_LOG_INFO("Component Chunk URL: %s, aws x-amz-id-2: %s, aws x-amz-request-id: %s", loggedUrl.c_str(),
                      amzId.c_str(), amzRequestId.c_str());
    }
}

void Transfer::processResponseStatus(Request*, const char* httpVersion, vesk_http_status status,
                                     const char* reasonPhrase) {
    callbackHandler_->invokeStatusLineCallback(httpVersion, status, reasonPhrase);
}

uint32_t Transfer::getActiveWorkCount() {
    MutexGuard guard(activeWorkMutex_);
    return static_cast<uint32_t>(activeWork_.size());
}

bool Transfer::isRangeTransfer() const {
    MutexGuard guard(metadataMutex_);
    return rangeTransfer_;
}

bool Transfer::usePersistentConnections() const { return engine_.getConfiguration()->usePersistentConnections != 0; }

// Compression is asked for only when enabled and the client set no Accept-Encoding header of its
// own.
bool Transfer::shouldRequestCompression() const {
    MutexGuard guard(metadataMutex_);
    return responseCompression_.load() && !clientSetsAcceptEncoding_;
}

uint64_t Transfer::getTargetDownloadDataRate() const { return engine_.getStatsAggregator().getTargetDownloadSpeed(); }

uint64_t Transfer::getTargetUploadDataRate() const { return engine_.getStatsAggregator().getTargetUploadSpeed(); }

// The engine holds the strategy weakly, so it is locked for this one call and may already be gone.
uint32_t Transfer::getMaxWorkerThreadCount() const {
    const std::shared_ptr<VESKStrategy> strategy = engine_.getStrategy().lock();
    return strategy != nullptr ? strategy->getMaxThreadCount() : kFallbackMaxWorkerThreadCount;
}

uint32_t Transfer::getActiveTransferLimit() const { return engine_.getConfiguration()->activeTransferLimit; }

std::shared_ptr<Mutex> Transfer::getFileHandleMutex() const { return fileHandleMutex_; }

bool Transfer::getTryNSUrlImplementationEnabled() const { return trySessionStack_; }

bool Transfer::wasCancelledDueToError() {
    MutexGuard guard(flagMutex_);
    return wasCancelledDueToErrorLocked();
}

// True only when the transfer is cancelled, has an error, and the handler reports its cancellation
// notice suppressed, which is what the cancel(true) in notifyError asks for.
bool Transfer::wasCancelledDueToErrorLocked() {
    flagMutex_.assertHeld();
    return cancelled_ && lastError_ != nullptr && callbackHandler_->isCancellationNotificationSuppressed();
}

// Any non-zero start or length makes it a range transfer: {0, 0} asks for the whole resource,
// {100, 0} for byte 100 to the end.
void Transfer::setRequestRange(VeskRange range) {
    MutexGuard guard(metadataMutex_);
    requestRange_ = VeskRange(range.startRange, range.length);
    rangeTransfer_ = range.length != 0 || range.startRange != 0;
}

bool Transfer::suppressResponseHeaders(bool) { return false; }

void Transfer::processResponseHeader(Request*, const std::pair<std::string, std::string>&) {}

bool Transfer::hasError() {
    MutexGuard guard(flagMutex_);
    return lastError_ != nullptr;
}

bool Transfer::hasErrorOrWasCancelled() {
    MutexGuard guard(flagMutex_);
    return lastError_ != nullptr || cancelled_;
}

std::shared_ptr<VeskError> Transfer::getLastError() {
    MutexGuard guard(flagMutex_);
    return lastError_;
}

// Null is asserted and otherwise ignored; from here the list owns the unit until deleteActiveWork.
void Transfer::addActiveWork(Work* work) {
    invokeVeskAssert(work != nullptr, "work");
    if (work == nullptr) {
        return;
    }
    MutexGuard guard(activeWorkMutex_);
    activeWork_.emplace_back(work);
}

void Transfer::deleteActiveWork(Work* work) {
    invokeVeskAssert(work != nullptr, "work");
    if (work == nullptr) {
        return;
    }
    {
        MutexGuard guard(activeWorkMutex_);
        // Takes one response off the count for the unit going away, never below zero: a failed
        // compare_exchange_weak reloads `responses`, so the loop retries with the new value and
        // stops once it reaches zero.
        uint32_t responses = responsesFromActiveWork_.load();
        while (responses != 0 && !responsesFromActiveWork_.compare_exchange_weak(responses, responses - 1)) {
        }
        for (auto entry = activeWork_.begin(); entry != activeWork_.end();) {
            if (entry->get() == work) {
                // Let go of every entry, so that a pointer listed twice is deleted once.
                (void)entry->release();
                entry = activeWork_.erase(entry);
            } else {
                ++entry;
            }
        }
    }
    // Deleted outside the lock: once off the list no stop can reach it, and a request (or an
    // empty unit) may hold the last reference to this transfer.
    delete work;
}

// The list lock is held across every stopWork, so a deleteActiveWork on another thread waits and
// cannot delete a unit while it is being stopped.
void Transfer::cancelActiveWork() {
    MutexGuard guard(activeWorkMutex_);
    for (const auto& work : activeWork_) {
        work->stopWork();
    }
}

// A null unit answers false, as a finished one does.
bool Transfer::recordAbnormalEnd(Work* work) {
    if (work == nullptr || work->isFinished()) {
        return false;
    }
    VESK_LOG_ERROR("Transfer %lu: a request ended without finishing", getAsyncToken());
    notifyError(VeskError::MakeShared(VESK_ERROR_OPERATION_ERROR,
                                      "Unexpected Error: the request ended without finishing\n"));
    return true;
}

// Content-Type and Accept-Encoding are noted and still copied; a noted Accept-Encoding turns off
// shouldRequestCompression. A Content-MD5 is dropped only when the factory exists and accepts it;
// otherwise it is copied too.
void Transfer::processHeaders(const PairList& in, PairList& out) {
    MutexGuard guard(metadataMutex_);
    for (const auto& header : in) {
        if (VeskHttpUtils::isHttpHeader(header.first, vesk_http::CONTENT_TYPE_HEADER)) {
            customContentType_ = header.second;
        } else if (VeskHttpUtils::isHttpHeader(header.first, vesk_http::ACCEPT_ENCODING_HEADER)) {
            clientSetsAcceptEncoding_ = true;
        } else if (mimeSourceFactory_ && VeskHttpUtils::isHttpHeader(header.first, vesk_http::CONTENT_MD5_HEADER) &&
                   mimeSourceFactory_->setMD5Sum(header.second)) {
            // The framing sends the MD5 itself, in the requests that carry it.
            continue;
        }
        out.push_back(header);
    }
}

// Examples: range start 100, length 500, content 300 gives 200; start 400, length 50, content 300
// gives 0; no length with start 100 and content 1000 gives 900. A content length of 0 leaves a set
// range length unchanged. The length counts as known even when 0, and the expected progress total
// is set after the lock is released.
void Transfer::setContentLength(uint64_t length) {
    uint64_t rangeLength = 0;
    {
        MutexGuard guard(metadataMutex_);
        const uint64_t start = requestRange_.startRange;
        rangeLength = requestRange_.length;
        if (rangeLength != 0) {
            // Compared without forming start + length, which can overflow for huge ranges.
            if (length != 0 && (start >= length || rangeLength > length - start)) {
                rangeLength = start >= length ? 0 : length - start;
            }
        } else {
            rangeLength = length < start ? 0 : length - start;
        }
        requestRange_.length = rangeLength;
        contentLengthKnown_ = true;
    }
    callbackHandler_->setExpectedProgressLength(rangeLength);
}

void Transfer::setDownloadedLength(uint64_t length) {
    MutexGuard guard(metadataMutex_);
    downloadedLength_ = length;
    downloadedLengthKnown_ = true;
}

void Transfer::forgetDownloadedLength() {
    MutexGuard guard(metadataMutex_);
    downloadedLength_ = 0;
    downloadedLengthKnown_ = false;
}

bool Transfer::hasValidRequestRange() {
    MutexGuard guard(metadataMutex_);
    return requestRange_.length != 0;
}

bool Transfer::hasAbsoluteFilePath() {
    MutexGuard guard(metadataMutex_);
    return !absoluteFilePath_.empty();
}

void Transfer::setEtag(std::string etag) {
    MutexGuard guard(metadataMutex_);
    etag_ = std::move(etag);
}

void Transfer::setLastModified(std::string lastModified) {
    MutexGuard guard(metadataMutex_);
    lastModified_ = std::move(lastModified);
}

void Transfer::setEnableResponseCompression(bool enable) { responseCompression_.store(enable); }

void Transfer::incrementResponsesFromActiveWork() { ++responsesFromActiveWork_; }

uint32_t Transfer::getResponsesFromActiveWork() { return responsesFromActiveWork_.load(); }

// Zero responses answer false even with no running units; two units with two or more responses
// answer true.
bool Transfer::haveResponsesForAllActiveWork() {
    MutexGuard guard(activeWorkMutex_);
    const uint32_t responses = responsesFromActiveWork_.load();
    return responses != 0 && responses >= activeWork_.size();
}

vesk_transfer_type Transfer::getTransferType() {
    MutexGuard guard(metadataMutex_);
    return transferType_;
}

void Transfer::revertToSerial() {
    MutexGuard guard(metadataMutex_);
    transferType_ = VESK_TRANSFER_TYPE_SERIAL;
}

bool Transfer::isContentLengthKnown() {
    MutexGuard guard(metadataMutex_);
    return contentLengthKnown_;
}

bool Transfer::isDownloadedLengthKnown() {
    MutexGuard guard(metadataMutex_);
    return downloadedLengthKnown_;
}

uint64_t Transfer::getDownloadedLength() {
    MutexGuard guard(metadataMutex_);
    return downloadedLength_;
}

// `error` is cleared first, so it is null for every answer but Error. Examples: a client cancel
// with no error gives Cancellation; an error with its silent cancel gives Error; no cancel and no
// error gives Completion.
Transfer::FinalNotification Transfer::takeFinalNotification(std::shared_ptr<VeskError>& error) {
    MutexGuard guard(flagMutex_);
    error.reset();
    if (finalNotificationMade_) {
        return FinalNotification::None;
    }
    finalNotificationMade_ = true;
    if (cancelled_ && !wasCancelledDueToErrorLocked()) {
        finalNotification_ = FinalNotification::Cancellation;
    } else if (lastError_ != nullptr) {
        finalNotification_ = FinalNotification::Error;
        error = lastError_;
    } else {
        finalNotification_ = FinalNotification::Completion;
    }
    return finalNotification_;
}

// Takes no lock itself; the callbacks run on the calling thread under whatever locks the caller
// holds.
void Transfer::deliverFinalNotification(FinalNotification notification, const std::shared_ptr<VeskError>& error) {
    switch (notification) {
        case FinalNotification::Cancellation:
            callbackHandler_->invokeCancellationCallback();
            break;
        case FinalNotification::Error:
            callbackHandler_->invokeErrorCallback(error);
            break;
        case FinalNotification::Completion:
            callbackHandler_->invokeCompletionCallback();
            break;
        case FinalNotification::None:
            break;
    }
}

bool Transfer::isFinalNotificationMade() {
    MutexGuard guard(flagMutex_);
    return finalNotificationMade_;
}

}  // namespace vesk
