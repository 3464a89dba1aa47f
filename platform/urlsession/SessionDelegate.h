#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/urlsession/HTTPURLResponse.h"

namespace platform::urlsession {

class URLSession;
class URLSessionTask;

// What a session tells its delegate about its tasks.
//
// Threads: every callback of one session runs on that session's delegate queue, one at a time,
//   in the order the events happened. For one task: willPerformHTTPRedirection for each redirect
//   followed and didSendBodyData while the body goes out, then didReceiveResponse once the final
//   response's head arrived, didReceiveData for each block of its body, and didCompleteWithError
//   exactly once, last (also for a task cancelled before it ran). didBecomeInvalidWithError comes
//   once per session, after the completions of all its tasks.
// Lifetime: the session holds its delegate until it is invalidated.
class SessionDelegate {
public:
    virtual ~SessionDelegate() = default;

    // The final response's head; the session goes on receiving (there is no disposition to give).
    virtual void didReceiveResponse(URLSession& session, URLSessionTask& task, const HTTPURLResponse& response) {}
    // One block of the body, as received (decoded when the response came gzip-, deflate- or br-coded).
    // The bytes are valid for the call only.
    virtual void didReceiveData(URLSession& session, URLSessionTask& task, const uint8_t* data, size_t length) {}
    // A redirect response with `status` is being followed to `url`. The session follows only
    // http and https, never from https to http, at most 16 times.
    virtual void willPerformHTTPRedirection(URLSession& session, URLSessionTask& task, int status,
                                            const std::string& url) {}
    // `bytesSent` more bytes of the request body went out.
    virtual void didSendBodyData(URLSession& session, URLSessionTask& task, int64_t bytesSent, int64_t totalBytesSent,
                                 int64_t totalBytesExpectedToSend) {}
    // The task ended: no error when the response arrived whole; otherwise an error of the
    // NSURLErrorDomain (URLErrorTranslation::kCancelled, kTimedOut, ...).
    virtual void didCompleteWithError(URLSession& session, URLSessionTask& task, const std::optional<Error>& error) = 0;
    // The session was invalidated; no callback follows.
    virtual void didBecomeInvalidWithError(URLSession& session, const std::optional<Error>& error) {}
};

}  // namespace platform::urlsession
