#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/urlsession/InputStream.h"
#include "platform/urlsession/URLRequest.h"

namespace platform::urlsession {
class URLSessionTask;
}

class HttpSession;

namespace vesk::nsurl {

class Error;

// One exchange of a session-stack request: builds the platform request, starts one platform task
// for it on the engine's session, and hands what the session delivers (body blocks, the end) to
// the two handlers its request installs.
//
// Every request carries "Accept-Encoding: identity" and "Accept-Language: */*" unless a header of
// that name is set later (the request asks for "gzip" that way).
//
// Threads: made, given headers and body, and invoked on the request's worker; the handlers run on
//   the session's delegate queue (the data handler once per body block, the completion handler
//   once, last). cancel() from any thread.
// Locks: sessionTaskMutex_ guards the platform task, which the cancelling thread reads while the
//   worker sets it; nothing is called under it.
// Lifetime: held by shared pointer; its request is its only lasting owner (the session maps it
//   weakly), and the handlers it holds hold the request: the request lets the task go at the end
//   of every play, which ends that cycle.
class HttpTask : public std::enable_shared_from_this<HttpTask> {
public:
    using ResponseHead = std::shared_ptr<const platform::cfnetwork::HttpMessage>;
    // A body block, the response's head (its status code and fields, no status line; null before a
    // response), the task.
    using DataHandler =
        std::function<void(const uint8_t* data, size_t length, const ResponseHead& head, std::shared_ptr<HttpTask>)>;
    // At the end: the task and no error on success; no task and the error on failure.
    using CompletionHandler = std::function<void(std::shared_ptr<HttpTask>, std::shared_ptr<Error>)>;

    // A platform request for `url` with `method`; `seconds` (not 0) is its own inactivity
    // time-out. Not started.
    HttpTask(std::shared_ptr<HttpSession> session, std::string method, std::string url, unsigned long seconds);
    ~HttpTask();
    HttpTask(const HttpTask&) = delete;
    HttpTask& operator=(const HttpTask&) = delete;

    // Sets a header field, replacing an earlier value of that name; false (nothing set) for a
    // name or value that would write header lines of its own.
    bool setHeader(const std::string& name, const std::string& value);
    // Installs the completion handler, makes the platform task and starts it. On a session that
    // was invalidated no task can start: the completion handler is called at once, on this
    // thread, with the platform's cancellation.
    void invoke(CompletionHandler completion);
    // Delegate queue.
    void handleData(const uint8_t* data, size_t length, std::shared_ptr<HttpTask> self);
    void handleResponse();
    void handleError(std::shared_ptr<Error> error);
    // Cancels the platform task, when there is one (any thread).
    void cancel();
    std::shared_ptr<platform::urlsession::URLSessionTask> sessionTask() const;

    // The last HTTP status seen; -1 until the first response.
    std::atomic<int> _statusCode{-1};
    DataHandler _dataHandler;
    CompletionHandler _completionHandler;
    // The whole request body, for a body held in memory.
    std::optional<std::string> _body;
    const std::shared_ptr<HttpSession> _session;
    platform::urlsession::URLRequest _request;
    // The request body as a stream.
    std::shared_ptr<platform::urlsession::InputStream> _bodyStream;
    const std::string _url;

private:
    mutable std::mutex sessionTaskMutex_;
    std::shared_ptr<platform::urlsession::URLSessionTask> _sessionTask;  // guarded by sessionTaskMutex_
};

}  // namespace vesk::nsurl
