/*
 * Runs one HTTP exchange of a request on the worker thread's own run loop, over the platform's
 * stream stack. playRequest builds the message and streams, applies proxy and certificate
 * settings, then sendAndReceiveData schedules the response stream (and, for verbs with a body, a
 * bound write/read pair) and runs the loop until an end, an error, a time-out or a cancel stops
 * it. Stream callbacks move body bytes from the source into the write stream and response bytes
 * through a 1 MiB block into the sink. Blocks are borrowed from a per-thread pool and returned by
 * restoreGroundState, which cleanup runs after closing every stream.
 */
#include "vesk/mac/VESKRequestCFNetwork.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>

#include "platform/cfnetwork/BoundStreamPair.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopTimer.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

using platform::Error;
using platform::ErrorException;
using platform::RunLoop;
using platform::RunLoopTimer;
using platform::cfnetwork::BoundStreamPair;
using platform::cfnetwork::HttpMessage;
using platform::cfnetwork::HttpReadStream;
using platform::cfnetwork::StreamStatus;
using vesk::Request;
using vesk::VeskHttpUtils;
namespace cf = platform::cfnetwork;

namespace {

constexpr unsigned kReadEvents = cf::kStreamEventOpenCompleted | cf::kStreamEventHasBytesAvailable |
                                 cf::kStreamEventErrorOccurred | cf::kStreamEventEndEncountered;
constexpr unsigned kWriteEvents = cf::kStreamEventOpenCompleted | cf::kStreamEventCanAcceptBytes |
                                  cf::kStreamEventErrorOccurred | cf::kStreamEventEndEncountered;

// Falls back to a CFNetwork-domain error with code -1005 when the stream reports no error of its
// own, so a failure is never lost.
Error streamError(const std::optional<Error>& error) {
    return error ? *error : Error(platform::kCFNetworkErrorDomain, -1005);
}

// The pool hands out one block size for both uses, so a block given back by a download can serve
// the next request's upload.
static_assert(VESKRequestCFNetwork::kResponseBufferSize == VESKRequestCFNetwork::kUploadBlockSize,
              "responses and bodies share the thread's blocks");
constexpr size_t kBlockSize = VESKRequestCFNetwork::kResponseBufferSize;

// The 1 MiB blocks the requests of this thread gave back (one for the response, one for the
// body), lent to the thread's next request: a worker's requests share them instead of each
// allocating its own. Never zeroed: only bytes written into a block are ever read back.
class SpareBlocks {
public:
    // Hands out the most recently returned block, or allocates a fresh uninitialised one when none
    // is kept.
    std::unique_ptr<uint8_t[]> borrow() {
        if (count_ > 0) return std::move(blocks_[--count_]);
        return std::make_unique_for_overwrite<uint8_t[]>(kBlockSize);
    }
    // Null blocks and any beyond the two kept are not stored; a block not stored is freed as its
    // unique_ptr goes out of scope.
    void giveBack(std::unique_ptr<uint8_t[]> block) {
        if (block && count_ < kKept) blocks_[count_++] = std::move(block);
    }

private:
    static constexpr size_t kKept = 2;
    std::unique_ptr<uint8_t[]> blocks_[kKept];
    size_t count_ = 0;
};
// One pool per thread: every borrow and give-back happens on the worker that runs the request, so
// the pool needs no lock.
thread_local SpareBlocks tSpareBlocks;

}  // namespace

std::shared_ptr<VESKRequestCFNetwork> VESKRequestCFNetwork::requestWithTransfer(
    std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler,
    vesk_http_verb verb, const std::string& url, Request::OperationType operation,
    const std::optional<std::string>& localPath, const vesk::VeskNumberedRange& range) {
    // A null transfer yields empty etag and last-modified values and no proxy configuration.
    std::string etag = transfer ? transfer->getEtag() : std::string();
    std::string lastModified = transfer ? transfer->getLastModified() : std::string();
    // The pointer refers to the transfer's own ProxyConfig, which the proxy decision reads and
    // updates.
    vesk::ProxyConfig* proxyConfig = transfer ? &transfer->getProxyConfig() : nullptr;
    return std::make_shared<VESKRequestCFNetwork>(std::move(transfer), std::move(callbackHandler), verb, url, operation,
                                                  localPath, range, std::move(etag), std::move(lastModified),
                                                  proxyConfig);
}

VESKRequestCFNetwork::VESKRequestCFNetwork(std::shared_ptr<vesk::AbstractTransfer> transfer,
                                           std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler,
                                           vesk_http_verb verb, std::string url, Request::OperationType operation,
                                           std::optional<std::string> localPath, const vesk::VeskNumberedRange& range,
                                           std::string etag, std::string lastModified, vesk::ProxyConfig* proxyConfig)
    : VESKRequestCommon(std::move(transfer), std::move(callbackHandler), verb, std::move(url), operation,
                        std::move(localPath), range, std::move(etag), std::move(lastModified)),
      whenWeLastHeardFromServer_(std::chrono::steady_clock::now()),
      proxyConfig_(proxyConfig) {}

VESKRequestCFNetwork::~VESKRequestCFNetwork() { cleanup(); }

bool VESKRequestCFNetwork::bodyVerb() const { return VeskHttpUtils::isHttpMethodValidForUpload(verb()); }

uint64_t VESKRequestCFNetwork::getNetworkBufferSize(uint64_t targetDataRate) {
    if (targetDataRate == 0) return kNetworkBufferSize;
    // A worker count of 0 is treated as 1, so the division never divides by zero.
    const uint64_t workers = std::max<uint64_t>(1, transfer_->getMaxWorkerThreadCount());
    // The target rate is shared among the workers and clamped to [1, 32768]. Example: 100000 B/s
    // over 4 workers gives 25000; 1000000 B/s over 4 gives 250000, clamped to 32768.
    return std::clamp<uint64_t>(targetDataRate / workers, 1, kNetworkBufferSize);
}

uint64_t VESKRequestCFNetwork::getUploadSliceSize(uint64_t targetDataRate) {
    // Without a target rate the slice is the whole 1 MiB block, so a block goes into the bound
    // pair in one write.
    return targetDataRate == 0 ? kBodyBufferSize : getNetworkBufferSize(targetDataRate);
}

// --- one play ---

void VESKRequestCFNetwork::playRequest() {
    // Each play restarts the silence clock, so time spent before or between plays never counts
    // toward the time-out.
    whenWeLastHeardFromServer_ = RunLoop::current().now();
    if (inURL().empty()) raise(VESK_ERROR_NO_URL_FOR_REQUEST, "No URL for request");
    // A cancelled transfer stops here, before any stream is built or opened.
    if (isCancelled()) return;
    createSourcesAndSinks();
    createRequestAndStreams();
    configureProxySettings();
    // Only an https target needs the certificate policy; it is set after the proxy so both land on
    // the same response stream.
    if (VeskHttpUtils::hasHttpsScheme(actualTargetURL_)) setSSLCertificatePolicy();
    sendAndReceiveData();
}

void VESKRequestCFNetwork::createRequestAndStreams() {
    invokeVeskAssert(!inURL().empty(), "[self inURL]");
    const int operation = operationType.load();
    invokeVeskAssert(!inputFilePath || Request::mayNameLocalFile(operation),
                     "localPath == nil || Request::mayNameLocalFile(operation)");
    // request_ must be null: cleanupRequestState has to run between plays before streams are built
    // again.
    invokeVeskAssert(request_ == nullptr, "_request == nil");
    invokeVeskAssert(sink_ != nullptr, "_sink.get()");
    invokeVeskAssert(source_ != nullptr, "_source.get()");

    // Fills actualTargetURL_, which the message, the certificate host and the proxy lookup all
    // use.
    prepareTargetURLAndParameters();
    request_ = HttpMessage::createRequest(verbText(), actualTargetURL_, HttpMessage::kHTTPVersion1_1);
    addRequestHeaders();
    if (bodyVerb()) {
        // Bytes written into the pair's write end come out of its read end, which the HTTP stream
        // reads as the request body.
        BoundStreamPair pair = BoundStreamPair::create(kBodyBufferSize);
        requestBodyReadStream_ = pair.readStream;
        requestBodyWriteStream_ = pair.writeStream;
        responseStream_ = HttpReadStream::createForStreamedHTTPRequest(request_, requestBodyReadStream_);
    } else {
        responseStream_ = HttpReadStream::createForHTTPRequest(request_);
    }
    if (!responseStream_)
        raise(VESK_ERROR_COULD_NOT_CREATE_REQUEST_STREAM, "Failed to create read stream for response");
    // Redirects are followed by the stream itself; finalURL reports where they ended.
    responseStream_->setShouldAutoredirect(true);
    responseStream_->setShouldAttemptPersistentConnection(transfer_->usePersistentConnections());
}

void VESKRequestCFNetwork::setSSLCertificatePolicy() {
    if (transfer_->shouldValidateCertificateChain()) return;
    std::string host;
    vesk::VESKUtils::getHostFromURL(actualTargetURL_, host);
    VESK_LOG_WARN("Certificate chain validation is off for host %s at the client's request", host.c_str());
    responseStream_->setSSLSettings(HttpReadStream::SSLSettings{false});
}

bool VESKRequestCFNetwork::setRequestHeader(const std::string& name, const std::string& value) {
    // Returns false until the message exists, or when the message rejects the header.
    return request_ && request_->setHeaderFieldValue(name, value);
}

std::string VESKRequestCFNetwork::finalURL() {
    return responseStream_ ? responseStream_->copyFinalURL() : std::string();
}

bool VESKRequestCFNetwork::chainLeftCredentialsBehind() {
    // With no response stream, this reports that credentials were left behind.
    return !responseStream_ || responseStream_->credentialsLeftBehind();
}

void VESKRequestCFNetwork::sendAndReceiveData() {
    RunLoop& loop = RunLoop::current();
    // Kept so that stopExchange and the unscheduling in clean-up reach the loop the streams were
    // scheduled on.
    runLoop_ = &loop;
    // The timer goes whichever way this ends.
    struct TimerReset {
        VESKRequestCFNetwork& request;
        ~TimerReset() {
            if (request.timeoutTimer_) request.timeoutTimer_->invalidate();
            request.timeoutTimer_.reset();
        }
    } timerReset{*this};

    if (bodyVerb()) {
        // The callbacks capture this; closeWriteStream and cleanupRequestState clear them before
        // the streams are released.
        if (!requestBodyWriteStream_->setClient(kWriteEvents, [this](cf::WriteStream&, cf::StreamEvent event) {
                onWriteStreamEvent(event);
            })) {
            VESK_LOG_WARN("Run Loop write stream does not support async notifications");
            invokeVeskAssert(false, "false");
        }
        requestBodyWriteStream_->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
        // Recorded so clean-up unschedules the stream only if it was scheduled.
        haveAddedWriteStreamToRunloop_ = true;
        if (!requestBodyWriteStream_->open()) {
            throw ErrorException(MacVESKUtils::createError(streamError(requestBodyWriteStream_->copyError()),
                                                           "Couldn't open bound read/write streams for request"));
        }
        if (!requestBodyReadStream_->open()) {
            throw ErrorException(MacVESKUtils::createError(streamError(requestBodyReadStream_->copyError()),
                                                           "Couldn't open bound read/write streams for request"));
        }
    }
    if (!responseStream_->setClient(kReadEvents,
                                    [this](cf::ReadStream&, cf::StreamEvent event) { onReadStreamEvent(event); })) {
        VESK_LOG_WARN("Run Loop read stream does not support async notifications");
        invokeVeskAssert(false, "false");
    }
    responseStream_->scheduleWithRunLoop(loop, RunLoop::kDefaultMode);
    haveAddedReadStreamToRunloop_ = true;
    // The block is lent before the stream opens, so the first body bytes can land straight in it.
    lendResponseBlock();
    if (!responseStream_->open()) {
        throw ErrorException(MacVESKUtils::createError(streamError(responseStream_->copyError()),
                                                       "Couldn't open read stream for request"));
    }

    // A time-out of 0 turns off the silence check; the timer still ticks to notice cancellation.
    timeoutInSeconds_ = transfer_->getTimeout();
    if (timeoutTimer_) timeoutTimer_->invalidate();
    // Cancelled after the streams opened: the loop is never run and the guard still drops any
    // timer.
    if (isCancelled()) return;
    // The first tick comes one second after creation, then one per second.
    timeoutTimer_ = RunLoopTimer::create(1.0, 1.0, [this](RunLoopTimer&) { onTimeoutTimer(); });
    loop.addTimer(timeoutTimer_, RunLoop::kDefaultMode);
    // Returns only when stopExchange stops the loop: at the response's end, on an error, a
    // time-out or a cancel.
    loop.run();
    // Flushes whatever the block holds since the last full block; writeBufferedData drops it
    // instead when a replay is pending or the transfer is cancelled.
    writeBufferedData();
    // An error recorded while the loop ran is thrown here, after the flush, and only then.
    if (transferError_) throw ErrorException(*transferError_);
}

void VESKRequestCFNetwork::onTimeoutTimer() {
    if (isCancelled()) {
        stopExchange();
        return;
    }
    if (timeoutInSeconds_ == 0) return;
    // The tick's own date, not the moment it ran: a tick that runs a little late must not push
    // the silence past the tick at which it first reaches the time-out.
    const auto tick = timeoutTimer_->lastFireDate();
    // The first tick after a stream event moves the start of silence to that tick. Example:
    // time-out 30 s, last event just before the tick at 10 s; ticks at 11 to 39 s see silence
    // under 30 s and the tick at 40 s stops the loop.
    if (!isServerQuiet) whenWeLastHeardFromServer_ = tick;
    isServerQuiet = true;
    if (tick - whenWeLastHeardFromServer_ >= std::chrono::seconds(timeoutInSeconds_)) {
        stopRunLoopWithError(MacVESKUtils::createError(VESK_ERROR_TIMEOUT, "Request Timed Out"));
    }
}

void VESKRequestCFNetwork::stopExchange() {
    if (runLoop_) runLoop_->stop();
}

void VESKRequestCFNetwork::stopRunLoopWithError(const std::optional<Error>& error) {
    // No error means nothing to record, and the loop keeps running.
    if (!error) return;
    setCurrentError(MacVESKUtils::createError(*error));
    stopExchange();
}

// --- the response ---

void VESKRequestCFNetwork::onReadStreamEvent(unsigned event) {
    // Any stream event counts as hearing from the server, even an error or the end.
    isServerQuiet = false;
    try {
        switch (event) {
            case cf::kStreamEventOpenCompleted:
                break;
            case cf::kStreamEventHasBytesAvailable:
                if (!isCancelled()) {
                    // When the header handling declines the body, the response is ended as if the
                    // stream had reached its end.
                    if (handleHttpResponseHeader(responseStream_->copyResponseHeader())) {
                        receiveDataTillDone();
                    } else {
                        handleReadStreamEnd();
                    }
                }
                break;
            case cf::kStreamEventErrorOccurred:
                stopRunLoopWithError(streamError(responseStream_->copyError()));
                break;
            case cf::kStreamEventEndEncountered:
                handleReadStreamEnd();
                break;
            default:
                VESK_LOG_WARN("Unexpected Read Stream Callback type: %ld", static_cast<long>(event));
        }
    } catch (const ErrorException& exception) {
        stopRunLoopWithError(exception.error());
    }
}

void VESKRequestCFNetwork::lendResponseBlock() {
    if (!responseData_) responseData_ = tSpareBlocks.borrow();
    // Lends [position, 1 MiB) of the block, so the stream writes after the bytes not yet flushed.
    responseStream_->lendReceiveWindow(responseData_.get() + responseDataCurrentPosition_,
                                       kResponseBufferSize - responseDataCurrentPosition_);
}

void VESKRequestCFNetwork::receiveDataTillDone() {
    if (!responseData_) responseData_ = tSpareBlocks.borrow();
    const uint64_t room = kResponseBufferSize - responseDataCurrentPosition_;
    // The read never goes past the block's end. Example: position 1040000 leaves room 8576, under
    // the 32768 slice, so at most 8576 bytes are read and the block becomes exactly full.
    const uint64_t slice = std::min(room, getNetworkBufferSize(transfer_->getTargetDownloadDataRate()));
    const long got = responseStream_->read(responseData_.get() + responseDataCurrentPosition_, slice);
    if (got < 0) {
        stopRunLoopWithError(streamError(responseStream_->copyError()));
    } else if (got == 0) {
        finishSink();
    } else {
        responseDataCurrentPosition_ += static_cast<uint64_t>(got);
        bodyBytesReceived_ += static_cast<uint64_t>(got);
        checkRangeBodyWithin();
        // A full block goes to the sink at once and is lent again from its start.
        if (responseDataCurrentPosition_ == kResponseBufferSize) {
            writeBufferedData();
            lendResponseBlock();
        }
        // Progress is reported only while the exchange has no error, so a failed flush or range
        // check reports no bytes.
        if (!transferError_) dataDownloaded(static_cast<uint64_t>(got));
    }
}

void VESKRequestCFNetwork::writeBufferedData() {
    const uint64_t count = responseDataCurrentPosition_;
    // The position is reset even when the bytes are dropped, so the next play or block starts at
    // offset 0.
    responseDataCurrentPosition_ = 0;
    if (count == 0 || isReplayPending() || isCancelled() || !sink_) return;
    sink_->putData(responseData_.get(), count);
}

void VESKRequestCFNetwork::finishSink() {
    writeBufferedData();
    // finishSink can be reached both from an empty read and from the end event; the flag makes the
    // sink hear haveFinished once.
    if (sinkFinished_ || isReplayPending() || isCancelled() || !sink_) return;
    checkRangeBodyComplete();
    sinkFinished_ = true;
    sink_->haveFinished();
}

void VESKRequestCFNetwork::handleReadStreamEnd() {
    std::shared_ptr<const HttpMessage> response = responseStream_->copyResponseHeader();
    handleHttpResponseHeader(response);
    // No header and no status ever received means no HTTP response at all; with a status the body
    // is complete and the sink is finished.
    if (!response && lastReceivedStatusCode.load() == 0) {
        VESKRequestCommon::notifyError(VESK_ERROR_OPERATION_ERROR, "Failed to get an HTTP response");
    } else if (lastReceivedStatusCode.load() > 0) {
        // The body is complete: a sink that checks its body's end (gzip) must hear it even when
        // the stream announced the end without a last empty read.
        try {
            finishSink();
        } catch (const ErrorException& exception) {
            stopRunLoopWithError(exception.error());
        }
    }
    // The exchange ends here whatever the outcome, so the loop in sendAndReceiveData returns.
    responseComplete = true;
    stopExchange();
}

// --- the request body ---

void VESKRequestCFNetwork::onWriteStreamEvent(unsigned event) {
    isServerQuiet = false;
    try {
        switch (event) {
            case cf::kStreamEventOpenCompleted:
            case cf::kStreamEventEndEncountered:
                break;
            case cf::kStreamEventCanAcceptBytes: {
                // The write stream is gone once the body has been fully sent, and a late event
                // finds nothing to write.
                if (!requestBodyWriteStream_) break;
                const StreamStatus status = requestBodyWriteStream_->status();
                // Writes only while the stream is open or writing; once the whole body has been
                // sent, the write end is closed, which ends the body.
                if ((status == StreamStatus::Open || status == StreamStatus::Writing) && writeSourceToStream()) {
                    closeWriteStream();
                }
                break;
            }
            case cf::kStreamEventErrorOccurred:
                stopRunLoopWithError(streamError(requestBodyWriteStream_ ? requestBodyWriteStream_->copyError()
                                                                         : std::nullopt));
                break;
            default:
                VESK_LOG_WARN("Unexpected Write Stream Callback type: %ld", static_cast<long>(event));
        }
    } catch (const ErrorException& exception) {
        stopRunLoopWithError(exception.error());
    }
}

// Returns true only when every byte of the body has gone into the stream and the source is
// exhausted; any other pass writes at most one slice.
bool VESKRequestCFNetwork::writeSourceToStream() {
    if (isCancelled()) return false;
    // A block still partly unwritten is finished before the source is asked for more.
    if (uploadDataOffset_ < uploadDataSize_) {
        writeSlice();
        return false;
    }
    const bool hadMoreData = source_->hasMoreData();
    if (!uploadData_) uploadData_ = tSpareBlocks.borrow();
    uploadDataOffset_ = 0;
    uint64_t got = 0;
    const bool readOk = hadMoreData ? source_->getData(uploadData_.get(), kUploadBlockSize, got) : true;
    // A failed read leaves no bytes pending, and a source reporting more than a block is clamped
    // to the block's size.
    uploadDataSize_ = readOk ? static_cast<size_t>(std::min<uint64_t>(got, kUploadBlockSize)) : 0;
    const uint64_t provided = source_->getLengthProvided();
    const uint64_t expected = source_->getLength();
    char reason[160];
    // A source that has handed over more than its declared length fails the request rather than
    // sending a longer body.
    if ((!hadMoreData && got > 0) || provided > expected) {
        snprintf(reason, sizeof reason,
                 "Data Source provided too much data: %llu bytes received, but  %llu bytes expected.\n",
                 static_cast<unsigned long long>(provided), static_cast<unsigned long long>(expected));
        raise(VESK_ERROR_TOO_MUCH_DATA, reason);
    }
    if (uploadDataSize_ > 0) {
        writeSlice();
        return false;
    }
    // A source that failed, still claims more data, or ended short of its length would leave a
    // short body on the wire.
    if (!readOk || source_->hasMoreData() || provided < expected) {
        snprintf(reason, sizeof reason, "Data Source incomplete: %llu bytes received from  %llu bytes expected.\n",
                 static_cast<unsigned long long>(provided), static_cast<unsigned long long>(expected));
        raise(VESK_ERROR_NOT_ENOUGH_DATA, reason);
    }
    return true;
}

void VESKRequestCFNetwork::writeSlice() {
    // With no target rate the slice covers the whole pending part of the block; with one, as
    // getNetworkBufferSize.
    const size_t pending = uploadDataSize_ - uploadDataOffset_;
    const size_t slice =
        static_cast<size_t>(std::min<uint64_t>(pending, getUploadSliceSize(transfer_->getTargetUploadDataRate())));
    const long written = requestBodyWriteStream_->write(uploadData_.get() + uploadDataOffset_, slice);
    if (written < 0) {
        throw ErrorException(MacVESKUtils::createError(streamError(requestBodyWriteStream_->copyError())));
    }
    // A partial or zero write only advances the offset by what was taken; the rest waits for the
    // next can-accept event.
    uploadDataOffset_ += static_cast<size_t>(written);
    if (written > 0) dataUploaded(static_cast<uint64_t>(written));
}

void VESKRequestCFNetwork::closeWriteStream() {
    if (!requestBodyWriteStream_) return;
    // The client is cleared first, so closing the stream raises no callback into this request.
    requestBodyWriteStream_->setClient(0, {});
    if (haveAddedWriteStreamToRunloop_ && runLoop_) {
        requestBodyWriteStream_->unscheduleFromRunLoop(*runLoop_, RunLoop::kDefaultMode);
    }
    haveAddedWriteStreamToRunloop_ = false;
    requestBodyWriteStream_->close();
    requestBodyWriteStream_.reset();
}

// --- clean-up ---

void VESKRequestCFNetwork::cleanupRequestState() {
    // The pair's read end goes first, then the write end, then the response stream, each
    // unscheduled before it is closed and released.
    if (requestBodyReadStream_) {
        requestBodyReadStream_->close();
        requestBodyReadStream_.reset();
    }
    closeWriteStream();
    if (responseStream_) {
        responseStream_->setClient(0, {});
        if (haveAddedReadStreamToRunloop_ && runLoop_) {
            responseStream_->unscheduleFromRunLoop(*runLoop_, RunLoop::kDefaultMode);
        }
        haveAddedReadStreamToRunloop_ = false;
        responseStream_->close();
        responseStream_.reset();
    }
    // Releasing the message lets the next play's createRequestAndStreams pass its check that
    // request_ is null.
    request_.reset();
}

void VESKRequestCFNetwork::cleanup() {
    cleanupRequestState();
    // Streams close before the ground state gives back the response block, since the stream may
    // still hold the lent part of it.
    sink_.reset();
    restoreGroundState();
}

void VESKRequestCFNetwork::restoreGroundState() {
    VESKRequestCommon::restoreGroundState();
    // Both blocks return to the thread's pool; the positions are reset so a later borrow starts
    // empty.
    tSpareBlocks.giveBack(std::move(responseData_));
    responseDataCurrentPosition_ = 0;
    tSpareBlocks.giveBack(std::move(uploadData_));
    uploadDataSize_ = 0;
    uploadDataOffset_ = 0;
    if (timeoutTimer_) timeoutTimer_->invalidate();
    timeoutTimer_.reset();
    // Quiet by default: the next play's first tick then waits for a stream event before moving the
    // start of silence.
    isServerQuiet = true;
}
