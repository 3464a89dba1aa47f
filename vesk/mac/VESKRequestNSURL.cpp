#include "vesk/mac/VESKRequestNSURL.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <utility>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/FaultInjection.h"
#include "platform/foundation/URL.h"
#include "platform/urlsession/URLSessionTask.h"
#include "vesk/apple/Error.h"
#include "vesk/apple/HttpSession.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskHttpUtils.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

using platform::Error;
using platform::ErrorException;
using platform::cfnetwork::HttpMessage;
using vesk::Request;
using vesk::VeskHttpUtils;
using vesk::nsurl::HttpTask;
using Clock = platform::dispatch::Semaphore::Clock;

namespace {

// The response head the platform task of `task` received, if any.
std::shared_ptr<const platform::urlsession::HTTPURLResponse> responseOf(const std::shared_ptr<HttpTask>& task) {
    std::shared_ptr<platform::urlsession::URLSessionTask> sessionTask = task ? task->sessionTask() : nullptr;
    return sessionTask ? sessionTask->response() : nullptr;
}

std::string withoutQuery(const std::string& url) { return vesk::VESKUtils::urlWithoutQuery(url); }

// The error an exception that is no platform error becomes for the client.
Error unexpectedError(const std::exception& exception) {
    return MacVESKUtils::createError(VESK_ERROR_OPERATION_ERROR,
                                     std::string("Unexpected Error: ") + exception.what() + "\n");
}

// The error a failed task becomes for the client, from its message and code.
Error errorForTaskFailure(const vesk::nsurl::Error& failure) {
    if (failure.message == "Proxy Authentication Required") {
        return MacVESKUtils::createError(VESK_ERROR_PROXY, failure.message);
    }
    if (failure.message == "HTTP Connection lost")
        return MacVESKUtils::createError(VESK_ERROR_NETWORK, failure.message);
    if (failure.code == vesk::nsurl::Error::kTimeout)
        return MacVESKUtils::createError(VESK_ERROR_TIMEOUT, failure.message);
    return MacVESKUtils::createError(VESK_ERROR_OPERATION_ERROR, failure.message);
}

}  // namespace

std::shared_ptr<VESKRequestNSURL> VESKRequestNSURL::requestWithTransfer(
    std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler,
    vesk_http_verb verb, const std::string& url, Request::OperationType operation,
    const std::optional<std::string>& localPath, const vesk::VeskNumberedRange& range) {
    std::string etag = transfer ? transfer->getEtag() : std::string();
    std::string lastModified = transfer ? transfer->getLastModified() : std::string();
    return std::make_shared<VESKRequestNSURL>(std::move(transfer), std::move(callbackHandler), verb, url, operation,
                                              localPath, range, std::move(etag), std::move(lastModified));
}

VESKRequestNSURL::VESKRequestNSURL(std::shared_ptr<vesk::AbstractTransfer> transfer,
                                   std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler, vesk_http_verb verb,
                                   std::string url, Request::OperationType operation,
                                   std::optional<std::string> localPath, const vesk::VeskNumberedRange& range,
                                   std::string etag, std::string lastModified)
    : VESKRequestCommon(std::move(transfer), std::move(callbackHandler), verb, std::move(url), operation,
                        std::move(localPath), range, std::move(etag), std::move(lastModified)) {}

VESKRequestNSURL::~VESKRequestNSURL() {
    if (!inURL().empty()) VESK_LOG_INFO("cleanup for request");
    cleanup();
}

// --- Work ---

void VESKRequestNSURL::startWork() {
    VESK_LOG_INFO("Start work for request for url %s", withoutQuery(inURL()).c_str());
    VESKRequestCommon::startWork();
}

void VESKRequestNSURL::stopWork() {
    VESK_LOG_INFO("Stop work for request for url %s", withoutQuery(inURL()).c_str());
    std::shared_ptr<HttpTask> task;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        _responseState = kStopped;
        task = _task;
    }
    // Only asks the session to end the task: nothing here waits for the delegate queue.
    if (task) task->cancel();
}

int VESKRequestNSURL::responseState() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return _responseState;
}

bool VESKRequestNSURL::isUrlValid() const {
    if (inURL().empty()) return false;
    auto url = platform::URL::URLWithString(inURL());
    return url && !url->scheme().empty() && !url->host().empty();
}

// --- one play ---

void VESKRequestNSURL::playRequest() {
    std::optional<Error> failure;
    try {
        failure = playUntilTheTaskEnds();
    } catch (const ErrorException& exception) {
        // Raised on the way, not handed back by the task's end: reported the same way after this.
        VESK_LOG_WARN("VeskRequest handle sendAndReceiveData error %s", exception.error().description().c_str());
        throw;
    }
    if (failure) throw ErrorException(*failure);
}

std::optional<Error> VESKRequestNSURL::playUntilTheTaskEnds() {
    if (plays_++ > 0) VESK_LOG_INFO("Retry the request for url %s", withoutQuery(inURL()).c_str());
    if (inURL().empty()) raise(VESK_ERROR_NO_URL_FOR_REQUEST, "");
    if (!isUrlValid()) raise(VESK_ERROR_OPERATION_ERROR, "Url not proper " + withoutQuery(inURL()));
    if (isCancelled()) return std::nullopt;
    createSourcesAndSinks();
    logDownloadSetUp();
    setUpStreamedBody();
    createRequestAndStreams();
    if (VeskHttpUtils::hasHttpsScheme(actualTargetURL_)) setSSLCertificatePolicy();
    if (isCancelled()) return std::nullopt;
    return sendAndReceiveData();
}

void VESKRequestNSURL::logDownloadSetUp() const {
    if (!inputFilePath) return;
    const int operation = operationType.load();
    if (operation == Request::OP_DOWNLOAD_RANGE_TO_FILE) {
        VESK_LOG_INFO("Chunked file download for file %s for url %s", inputFilePath->c_str(),
                      withoutQuery(inURL()).c_str());
    } else if (operation == Request::OP_DOWNLOAD_TO_FILE) {
        VESK_LOG_INFO("Full file download for file %s for url %s", inputFilePath->c_str(),
                      withoutQuery(inURL()).c_str());
    }
}

std::optional<std::string> VESKRequestNSURL::urlForLogLines() const { return withoutQuery(inURL()); }

void VESKRequestNSURL::setUpStreamedBody() {
    const int operation = operationType.load();
    if (operation != Request::OP_UPLOAD_FROM_FILE && operation != Request::OP_UPLOAD_FROM_MEMORY) return;
    const bool fromFile = inputFilePath.has_value();
    _fullFileUpload = fromFile && byteRange_.length == 0;
    if (fromFile) {
        if (_fullFileUpload) {
            VESK_LOG_INFO("Full file upload for file %s for url %s", inputFilePath->c_str(),
                          withoutQuery(inURL()).c_str());
        } else {
            VESK_LOG_INFO("Chunked file upload for file %s for url %s", inputFilePath->c_str(),
                          withoutQuery(inURL()).c_str());
        }
    } else {
        VESK_LOG_INFO("Memory upload for transfer for url %s", withoutQuery(inURL()).c_str());
    }
    // File bodies go out as they are read; a body from the client's memory is held whole.
    if (fromFile && source_ && source_->getLength() != 0) {
        auto self = std::static_pointer_cast<VESKRequestNSURL>(shared_from_this());
        _inputStream = std::make_shared<SeekableInputStream>(std::weak_ptr<SeekableInputStream::BodyRequest>(self));
        std::lock_guard<std::mutex> lock(bodyMutex_);
        bodyOpen_ = true;
    }
}

void VESKRequestNSURL::createRequestAndStreams() {
    invokeVeskAssert(!inURL().empty(), "[self inURL]");
    const int operation = operationType.load();
    invokeVeskAssert(!inputFilePath || Request::mayNameLocalFile(operation),
                     "[self inputFilePath] == nil || Request::mayNameLocalFile([self operationType])");
    invokeVeskAssert(currentTask() == nullptr, "_task == nullptr");
    invokeVeskAssert(sink_ != nullptr, "_sink.get()");
    invokeVeskAssert(source_ != nullptr, "_source.get()");

    // The first play keeps the URL before its parameters for a replay, which sends the same
    // parameters again (in the URL, or as the form body).
    const bool replay = retryURL_.has_value();
    prepareTargetURLAndParameters();
    if (!replay) {
        retryURL_ = inURL();
    } else if (!encodedParameters_.empty() && !parametersInBody_) {
        actualTargetURL_ = MacVESKUtils::addURLEncodedParameters(encodedParameters_, actualTargetURL_);
    }

    const uint32_t timeout = transfer_->getTimeout();
    std::shared_ptr<HttpSession> session = std::dynamic_pointer_cast<HttpSession>(transfer_->getSessionPtr());
    if (!session) raise(VESK_ERROR_OPERATION_ERROR, "VESKRequest cannot start - the engine has no session");
    std::shared_ptr<HttpTask> task = session->request(verbText(), actualTargetURL_, timeout);
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        _task = task;
    }
    VESK_LOG_INFO("Creating request for url %s, http_method %d for url %s", withoutQuery(actualTargetURL_).c_str(),
                  static_cast<int>(verb()), withoutQuery(inURL()).c_str());
    addRequestHeaders();
    if (_inputStream) {
        task->_bodyStream = _inputStream;
    } else if (VeskHttpUtils::isHttpMethodValidForUpload(verb())) {
        VESK_LOG_INFO("Default transfer for file for url %s", withoutQuery(inURL()).c_str());
        setRequestData();
    }
}

void VESKRequestNSURL::setRequestData() {
    const uint64_t length = source_->getLength();
    std::string body;
    try {
        // Where the platform could not allocate the buffer, its allocation call fails.
        if (platform::FaultInjection::check("dataWithLength", inURL())) throw std::bad_alloc();
        body.resize(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        raise(VESK_ERROR_OPERATION_ERROR, "Request body of " + std::to_string(length) + " bytes cannot be allocated");
    } catch (const std::length_error&) {
        raise(VESK_ERROR_OPERATION_ERROR, "Request body of " + std::to_string(length) + " bytes cannot be allocated");
    }
    uint64_t filled = 0;
    while (filled < length) {
        uint64_t got = 0;
        const bool read = source_->getData(body.data() + filled, length - filled, got);
        if (!read || got == 0) {
            char reason[160];
            snprintf(reason, sizeof reason, "Data Source incomplete: %llu bytes received from  %llu bytes expected.",
                     static_cast<unsigned long long>(source_->getLengthProvided()),
                     static_cast<unsigned long long>(length));
            VESK_LOG_WARN("%s", reason);
            raise(VESK_ERROR_NOT_ENOUGH_DATA, std::string(reason) + "\n");
        }
        filled += std::min(got, length - filled);
    }
    currentTask()->_body = std::move(body);
}

void VESKRequestNSURL::setSSLCertificatePolicy() {
    if (!transfer_->shouldValidateCertificateChain()) VESK_LOG_WARN("TODO : SSL Validation ignore");
}

bool VESKRequestNSURL::setRequestHeader(const std::string& name, const std::string& value) {
    std::shared_ptr<HttpTask> task = currentTask();
    return task && task->setHeader(name, value);
}

std::string VESKRequestNSURL::finalURL() {
    std::shared_ptr<HttpTask> task = currentTask();
    return task ? task->_url : actualTargetURL_;
}

std::string VESKRequestNSURL::answeringURL() {
    std::shared_ptr<HttpTask> task = currentTask();
    std::shared_ptr<platform::urlsession::URLSessionTask> sessionTask = task ? task->sessionTask() : nullptr;
    std::shared_ptr<const platform::urlsession::HTTPURLResponse> response =
        sessionTask ? sessionTask->response() : nullptr;
    return response && !response->url.empty() ? response->url : finalURL();
}

bool VESKRequestNSURL::applyProxyCredentialsForReplay(const HttpMessage& /*response*/) {
    VESK_LOG_ERROR("VESK_PROXY_ERROR:: Proxy Authentication Required.");
    return false;
}

void VESKRequestNSURL::stopExchange() {
    // The response was rejected: nothing more of it is wanted.
    if (std::shared_ptr<HttpTask> task = currentTask()) task->cancel();
}

std::shared_ptr<HttpTask> VESKRequestNSURL::currentTask() {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return _task;
}

// --- sending and waiting (W) ---

std::optional<Error> VESKRequestNSURL::sendAndReceiveData() {
    std::shared_ptr<HttpTask> task;
    uint64_t play = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        task = _task;
        play = ++play_;
        completed_ = false;
    }
    auto self = std::static_pointer_cast<VESKRequestNSURL>(shared_from_this());
    task->_dataHandler = [self, play](const uint8_t* data, size_t length, const HttpTask::ResponseHead& head,
                                      std::shared_ptr<HttpTask> from) { self->onData(play, data, length, head, from); };
    task->invoke([self, play](std::shared_ptr<HttpTask> from, std::shared_ptr<vesk::nsurl::Error> error) {
        self->onCompletion(play, from, error);
    });
    if (afterTaskStartsForTest_) afterTaskStartsForTest_();
    bool stoppedBeforeStart = false;
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        stoppedBeforeStart = _responseState == kStopped;
        if (stoppedBeforeStart) {
            // A handler that entered before the stop still feeds the transfer and the sink: it
            // finishes before the worker takes over, which may end the request under it.
            handlerDone_.wait(lock, [this] { return !handlerRunning_; });
        }
    }
    if (stoppedBeforeStart) {
        // Stopped before the task ran: it ends now, and this play with it.
        task->cancel();
        return std::nullopt;
    }

    const uint32_t seconds = transfer_->getTimeoutResource();
    if (seconds != 0) {
        VESK_LOG_INFO("Request with url: %s has timeout %lu seconds", withoutQuery(inURL()).c_str(),
                      static_cast<unsigned long>(seconds));
        if (!waitForCompletion(play, Clock::now() + std::chrono::seconds(seconds))) {
            std::unique_lock<std::mutex> lock(stateMutex_);
            if (!completed_) {
                // From here no handler of this play starts; one that runs now finishes before the
                // worker takes over.
                _responseState = kStopped;
                handlerDone_.wait(lock, [this] { return !handlerRunning_; });
                // A completion that ran meanwhile leaves its sink to the failed play's clean-up.
                sinkFinishDue_ = false;
                lock.unlock();
                task->cancel();
                transferError_ = MacVESKUtils::createError(VESK_ERROR_TIMEOUT, "Canceled after time out");
                VESK_LOG_WARN("Request with url: %s timed out after %lu seconds", withoutQuery(inURL()).c_str(),
                              static_cast<unsigned long>(seconds));
            }
        }
    } else {
        VESK_LOG_WARN("Request with url: %s has no timeout, DISPATCH_TIME_FOREVER", withoutQuery(inURL()).c_str());
        waitForCompletion(play, Clock::time_point::max());
    }
    finishSinkAfterCompletion();
    if (transferError_ && !isReplayPending()) return transferError_;
    return std::nullopt;
}

void VESKRequestNSURL::finishSinkAfterCompletion() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!sinkFinishDue_) return;
        sinkFinishDue_ = false;
    }
    // The completion handler decides that the sink finishes, and the worker finishes it: a file's
    // synchronisation with the disk takes about a millisecond per MiB written, and the delegate
    // queue's blocks run on a network thread whenever the queue is idle, where it would hold up
    // every other transfer of that thread. The worker waits for this request anyway, and the
    // client hears of the end only after it.
    try {
        sink_->haveFinished();
    } catch (const ErrorException& exception) {
        transferError_ = exception.error();
    } catch (const std::exception& exception) {
        transferError_ = unexpectedError(exception);
    }
}

bool VESKRequestNSURL::waitForCompletion(uint64_t play, Clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            // A signal left by an earlier play's late completion wakes the wait, and is passed.
            if (completed_ && play_ == play) return true;
        }
        const bool signalled =
            deadline == Clock::time_point::max() ? (_semaphore.wait(), true) : _semaphore.waitUntil(deadline);
        if (!signalled) {
            std::lock_guard<std::mutex> lock(stateMutex_);
            return completed_ && play_ == play;
        }
    }
}

// --- the delegate queue (D) ---

bool VESKRequestNSURL::enterHandler(uint64_t play) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (play != play_ || _responseState == kStopped || completed_) return false;
    _responseState = kReceiving;
    handlerRunning_ = true;
    return true;
}

void VESKRequestNSURL::leaveHandler() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        handlerRunning_ = false;
    }
    handlerDone_.notify_all();
}

void VESKRequestNSURL::onData(uint64_t play, const uint8_t* data, size_t length, const HttpTask::ResponseHead& head,
                              const std::shared_ptr<HttpTask>& task) {
    if (!enterHandler(play)) return;
    try {
        headAccepted_ = handleHttpResponseHeader(task, head);
        bufferResponseData(data, length);
    } catch (const ErrorException& exception) {
        setCurrentError(exception.error());
        task->cancel();
    } catch (const std::exception& exception) {
        if (!transferError_) {
            transferError_ = unexpectedError(exception);
        }
        task->cancel();
    }
    leaveHandler();
}

void VESKRequestNSURL::onCompletion(uint64_t play, const std::shared_ptr<HttpTask>& task,
                                    const std::shared_ptr<vesk::nsurl::Error>& error) {
    std::optional<Error> bodyFailure;
    bool stopped = false;
    bool finishSink = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // An earlier play's task: neither its end nor its signal belongs to this play.
        if (play != play_ || completed_) return;
        stopped = _responseState == kStopped;
        if (stopped) {
            completed_ = true;
        } else {
            handlerRunning_ = true;
            bodyFailure = std::move(bodyFailure_);
            bodyFailure_.reset();
        }
    }
    if (stopped) {
        _semaphore.signal();
        return;
    }
    try {
        // The body's own failure says more than the platform's abort it caused.
        if (bodyFailure) setCurrentError(*bodyFailure);
        if (!error) {
            std::shared_ptr<HttpTask> done = task ? task : currentTask();
            // Read in place: the head was handled with the first body block already, nearly always.
            std::shared_ptr<const platform::urlsession::HTTPURLResponse> head = responseOf(done);
            if (done) headAccepted_ = handleHttpResponseHeader(done, head ? head->head : nullptr);
            // A 206 without a Content-Length ends where its Content-Range says: a connection closed
            // before that cut the body short, which the platform reports as a normal end.
            if (headAccepted_ && !transferError_ && !isReplayPending() && !isCancelled()) checkRangeBodyComplete();
            if (headAccepted_ && !transferError_ && !sinkFinished_ && sink_ && !isReplayPending() && !isCancelled()) {
                sinkFinished_ = true;
                finishSink = true;
            }
        } else {
            // A body its coding names could not be decoded, so no block of it came: its head is
            // still judged, as the stream stack judges it on the body's first coded bytes (a
            // download refuses the coding it did not ask for, whatever the body holds).
            if (error->code == vesk::nsurl::Error::kCannotDecodeContent && !headDone_) {
                std::shared_ptr<HttpTask> done = currentTask();
                std::shared_ptr<const platform::urlsession::HTTPURLResponse> head = responseOf(done);
                if (done && head && head->head) headAccepted_ = handleHttpResponseHeader(done, head->head);
            }
            if (!transferError_) transferError_ = errorForTaskFailure(*error);
        }
    } catch (const ErrorException& exception) {
        transferError_ = exception.error();
    } catch (const std::exception& exception) {
        transferError_ = unexpectedError(exception);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        _responseState = kComplete;
        completed_ = true;
        handlerRunning_ = false;
        sinkFinishDue_ = finishSink;
    }
    handlerDone_.notify_all();
    _semaphore.signal();
}

bool VESKRequestNSURL::handleHttpResponseHeader(const std::shared_ptr<HttpTask>& task,
                                                const HttpTask::ResponseHead& head) {
    if (headDone_) return headAccepted_;
    headDone_ = true;
    invokeVeskAssert(task != nullptr, "response != nil");
    if (!task) return true;
    // The platform gives no status line: the failure of a status has no reason.
    std::shared_ptr<const HttpMessage> response =
        head ? head : HttpMessage::createResponse(task->_statusCode.load(), std::string(), {});
    const bool accepted = VESKRequestCommon::handleHttpResponseHeader(response);
    // A 416 restart begins again without this exchange's error.
    if (isReplayPending()) transferError_.reset();
    return accepted;
}

void VESKRequestNSURL::bufferResponseData(const uint8_t* data, size_t length) {
    bodyBytesReceived_ += length;
    if (headAccepted_) checkRangeBodyWithin();
    writeBufferedData(data, length);
    dataDownloaded(length);
}

void VESKRequestNSURL::writeBufferedData(const uint8_t* data, size_t length) {
    if (length == 0 || isReplayPending() || !headAccepted_ || !sink_ || isCancelled()) return;
    sink_->putData(data, length);
}

void VESKRequestNSURL::sendResponseStatus(const HttpMessage& /*response*/) {
    transfer_->processResponseStatus(wrapper(), "", lastReceivedStatusCode.load(), "");
}

bool VESKRequestNSURL::decodesGzipResponses() const {
    // The platform hands a send request's body on decoded already.
    return operationType.load() != Request::OP_SEND_REQUEST;
}

// --- the streamed body (B) ---

int64_t VESKRequestNSURL::writeSourceToStream(uint8_t* buffer, uint64_t maxLength) {
    {
        std::lock_guard<std::mutex> lock(bodyMutex_);
        if (!bodyOpen_) return -1;
        ++bodyReads_;
    }
    struct ReadEnd {
        VESKRequestNSURL& request;
        ~ReadEnd() {
            {
                std::lock_guard<std::mutex> lock(request.bodyMutex_);
                --request.bodyReads_;
            }
            request.bodyIdle_.notify_all();
        }
    } readEnd{*this};

    char reason[160];
    auto incomplete = [&] {
        snprintf(reason, sizeof reason, "Data Source incomplete: %llu bytes received from  %llu bytes expected.\n",
                 static_cast<unsigned long long>(source_->getLengthProvided()),
                 static_cast<unsigned long long>(source_->getLength()));
        recordBodyFailure(MacVESKUtils::createError(VESK_ERROR_NOT_ENOUGH_DATA, reason));
        return -1;
    };
    try {
        if (!source_) {
            dataUploaded(0);
            return 0;
        }
        if (!source_->hasMoreData()) {
            // A body that ends before its length would leave a short request on the wire.
            if (source_->getLengthProvided() < source_->getLength()) return incomplete();
            dataUploaded(0);
            return 0;
        }
        const uint64_t count = std::min({maxLength, kStreamedReadSize, source_->getLength()});
        uint64_t got = 0;
        if (!source_->getData(buffer, count, got)) return incomplete();
        got = std::min(got, count);
        if (source_->getLengthProvided() > source_->getLength()) {
            snprintf(reason, sizeof reason,
                     "Data Source provided too much data: %llu bytes received, but  %llu bytes expected.\n",
                     static_cast<unsigned long long>(source_->getLengthProvided()),
                     static_cast<unsigned long long>(source_->getLength()));
            recordBodyFailure(MacVESKUtils::createError(VESK_ERROR_TOO_MUCH_DATA, reason));
            return -1;
        }
        if (got == 0) return incomplete();
        dataUploaded(got);
        return static_cast<int64_t>(got);
    } catch (const ErrorException& exception) {
        recordBodyFailure(exception.error());
        return -1;
    }
}

vesk::DataSource* VESKRequestNSURL::getSourcePointer() { return source_.get(); }

void VESKRequestNSURL::recordBodyFailure(const Error& error) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (!bodyFailure_) bodyFailure_ = error;
}

// --- clean-up ---

void VESKRequestNSURL::cleanupRequestState() {
    {
        // The body reader may be inside a read: it finishes it before the source can go.
        std::unique_lock<std::mutex> lock(bodyMutex_);
        bodyOpen_ = false;
        bodyIdle_.wait(lock, [this] { return bodyReads_ == 0; });
    }
    if (_inputStream) {
        _inputStream->cleanUp();
        _inputStream.reset();
    }
    std::shared_ptr<HttpTask> task;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        task = std::move(_task);
        _task.reset();
        // Whatever the released task still delivers belongs to no play.
        ++play_;
    }
}

void VESKRequestNSURL::cleanup() {
    cleanupRequestState();
    sink_.reset();
    restoreGroundState();
}

void VESKRequestNSURL::restoreGroundState() {
    VESKRequestCommon::restoreGroundState();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        _responseState = kIdle;
        completed_ = false;
        sinkFinishDue_ = false;
        bodyFailure_.reset();
    }
    _fullFileUpload = false;
    headDone_ = false;
    headAccepted_ = true;
}
