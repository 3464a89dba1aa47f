/*
 * Wraps one platform URL request. The constructor builds it, and invoke turns it into a data or
 * streamed-upload task on the session's platform session and registers it there. The delegate side
 * feeds body blocks to the data handler and finishes through handleResponse or handleError. Each
 * finishing call takes the completion handler out before running it, so only the first of them
 * reaches it.
 */
#include "vesk/apple/HttpTask.h"

#include <exception>
#include <utility>

#include "platform/urlsession/URLErrorTranslation.h"
#include "platform/urlsession/URLSession.h"
#include "platform/urlsession/URLSessionTask.h"
#include "vesk/apple/Error.h"
#include "vesk/apple/HttpSession.h"
#include "vesk/xplat/api/vesk_log.h"

using platform::urlsession::URLErrorTranslation;
using platform::urlsession::URLRequest;
using platform::urlsession::URLSession;
using platform::urlsession::URLSessionTask;

namespace vesk::nsurl {

HttpTask::HttpTask(std::shared_ptr<HttpSession> session, std::string method, std::string url, unsigned long seconds)
    : _session(std::move(session)), _request(URLRequest::requestWithURL(url)), _url(std::move(url)) {
    _request.setHTTPMethod(std::move(method));
    _request.setHTTPShouldHandleCookies(false);
    if (seconds != 0) {
        _request.setTimeoutInterval(static_cast<double>(seconds));
        std::shared_ptr<URLSession> platformSession = _session ? _session->getNSURLSession(false) : nullptr;
        const double sessionSeconds = platformSession ? platformSession->configuration().timeoutIntervalForRequest : 0;
        // This only warns and changes nothing: a request of 30 seconds on a session whose
        // per-request value is 60 logs the mismatch and keeps its 30.
        if (sessionSeconds > static_cast<double>(seconds)) {
            VESK_LOG_WARN("request_timeout: [%lu sec] is less than session_timeout_for_request: [%f sec]", seconds,
                          sessionSeconds);
        }
    }
    // These are set after the method, so a later setHeader of either name replaces these defaults.
    _request.setValue("identity", "Accept-Encoding");
    _request.setValue("*/*", "Accept-Language");
}

HttpTask::~HttpTask() = default;

bool HttpTask::setHeader(const std::string& name, const std::string& value) { return _request.setValue(value, name); }

void HttpTask::invoke(CompletionHandler completion) {
    // This is handed to the session's task map and keeps this object alive through invoke even if
    // the caller lets go meanwhile.
    std::shared_ptr<HttpTask> self = shared_from_this();
    std::shared_ptr<URLSession> session = _session ? _session->getNSURLSession(false) : nullptr;
    _completionHandler = std::move(completion);
    std::shared_ptr<URLSessionTask> task;
    if (_bodyStream) {
        _request.setHTTPBodyStream(_bodyStream);
        if (session) task = session->uploadTaskWithStreamedRequest(_request);
    } else {
        VESK_LOG_INFO("invoke datatask request");
        if (_body) {
            _request.setHTTPBody(std::move(*_body));
            // The body was moved out, but the optional stays engaged; the reset leaves it empty,
            // so a later invoke does not send a moved-from string.
            _body.reset();
        }
        if (session) task = session->dataTaskWithRequest(std::move(_request));
        // The request was moved into the task; reassigning it leaves _request a usable object
        // rather than a moved-from one.
        _request = URLRequest::requestWithURL(_url);
    }
    if (!task) {
        // The session was invalidated: nothing would ever end a task, so this one ends here.
        handleError(Error::fromPlatformError(URLErrorTranslation::cancelled(_url)));
        return;
    }
    {
        // This is published before resume, so a cancel from another thread during or after the
        // start reaches this task.
        std::lock_guard<std::mutex> lock(sessionTaskMutex_);
        _sessionTask = task;
    }
    _session->addTask(self, task->taskIdentifier(), session);
    try {
        task->resume();
    } catch (const std::exception&) {
        // A task that could not start is still ended by its session, and its request's own wait
        // bounds how long its worker waits.
    }
}

void HttpTask::handleData(const uint8_t* data, size_t length, std::shared_ptr<HttpTask> self) {
    if (!_dataHandler) return;
    std::shared_ptr<URLSessionTask> task = sessionTask();
    auto response = task ? task->response() : nullptr;
    // It is default-constructed and so null, so the handler sees no head until the platform has a
    // response.
    static const ResponseHead kNone;
    _dataHandler(data, length, response ? response->head : kNone, std::move(self));
}

void HttpTask::handleResponse() {
    if (!_completionHandler) return;
    CompletionHandler handler = std::move(_completionHandler);
    // A moved-from std::function is only valid, not surely empty; clearing it makes the check
    // above stop any second finish.
    _completionHandler = nullptr;
    // Dropping the data handler ends block delivery after the end and releases what it captured.
    _dataHandler = nullptr;
    handler(shared_from_this(), nullptr);
}

void HttpTask::handleError(std::shared_ptr<Error> error) {
    if (!_completionHandler) return;
    CompletionHandler handler = std::move(_completionHandler);
    _completionHandler = nullptr;
    handler(nullptr, std::move(error));
}

void HttpTask::cancel() {
    std::shared_ptr<URLSessionTask> task = sessionTask();
    if (task) task->cancel();
}

std::shared_ptr<URLSessionTask> HttpTask::sessionTask() const {
    std::lock_guard<std::mutex> lock(sessionTaskMutex_);
    return _sessionTask;
}

}  // namespace vesk::nsurl
