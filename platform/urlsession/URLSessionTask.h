#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cfnetwork/CurlHttpExchange.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlsession/HTTPURLResponse.h"
#include "platform/urlsession/URLRequest.h"

namespace platform::urlsession {

class BodyStreamPump;
class URLSession;

// One request of a URL session, from resume() to its completion. Made suspended by the session
// (dataTaskWithRequest, uploadTaskWithStreamedRequest); resume() starts it on the session's
// network threads; what it receives reaches the session's delegate on the delegate queue.
//
// Threads: resume(), cancel() and the getters from any thread. The exchange and everything marked
//   "network thread" below belong to the session's network thread the task was given.
// Locks: mutex_ guards the state, the response and the error (read by any thread); deliveryMutex_
//   the bytes handed to the delegate queue and not yet delivered (the network thread and the
//   delegate queue). Neither is held while anything else is called.
// Lifetime: held by the session from creation until its completion was delivered, and by whoever
//   made it; it holds its session weakly.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask>,
                       private cfnetwork::CurlHttpExchange::Delegate {
public:
    // The platform's task states and their numbers.
    enum class State { Running = 0, Suspended = 1, Canceling = 2, Completed = 3 };

    // Body bytes handed to the delegate queue and not yet delivered: above the high mark the
    // task stops receiving (the server feels TCP back-pressure) until they fall below the low one.
    static constexpr size_t kDeliveryHighWater = 1024 * 1024;
    static constexpr size_t kDeliveryLowWater = 256 * 1024;

    ~URLSessionTask() override;
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    // Unique within its session, counting from 1.
    uint64_t taskIdentifier() const { return identifier_; }
    const URLRequest& originalRequest() const { return request_; }
    bool isStreamedUpload() const { return streamed_; }

    // Starts a suspended task; does nothing to one that runs or ended.
    void resume();
    // Ends the task with URLErrorTranslation::kCancelled unless it already ended; a suspended task
    // too.
    void cancel();

    State state() const;
    // The final response's head once it arrived; null before.
    std::shared_ptr<const HTTPURLResponse> response() const;
    // The error the task ended with, once it ended with one.
    std::optional<Error> error() const;

private:
    friend class URLSession;

    URLSessionTask(std::weak_ptr<URLSession> session, uint64_t identifier, URLRequest request, bool streamed);

    // CurlHttpExchange::Delegate (network thread)
    void exchangeReceivedResponse(const std::shared_ptr<const cfnetwork::HttpMessage>& response) override;
    bool exchangeReceivedData(const char* data, size_t length) override;
    void exchangeEnded(const std::optional<Error>& error) override;
    void exchangeWillRedirect(int status, const std::string& url) override;
    void exchangeSentBody(size_t count) override;

    // Marks the end (any thread); false when it had ended already.
    bool markCompleted(const std::optional<Error>& error);
    // Delegate queue: `length` bytes were delivered; true when receiving should resume.
    bool delivered(size_t length);

    const std::weak_ptr<URLSession> session_;
    const uint64_t identifier_;
    const URLRequest request_;
    const bool streamed_;

    mutable std::mutex mutex_;
    State state_ = State::Suspended;                   // guarded by mutex_
    bool resumed_ = false;                             // guarded by mutex_
    std::shared_ptr<const HTTPURLResponse> response_;  // guarded by mutex_
    std::optional<Error> error_;                       // guarded by mutex_

    std::mutex deliveryMutex_;
    size_t undelivered_ = 0;      // guarded by deliveryMutex_
    bool receivePaused_ = false;  // guarded by deliveryMutex_

    // The session's network thread it belongs to, set once under the session's mutex (by its
    // resume() or cancel(), or the session's invalidation); its network thread reads it freely.
    static constexpr size_t kNoLane = static_cast<size_t>(-1);
    size_t lane_ = kNoLane;

    // Network thread (the body is set before the task is handed out).
    std::string body_;
    URLSession* network_ = nullptr;  // the session, while the task is on its network thread
    std::shared_ptr<cfnetwork::CurlHttpExchange> exchange_;
    std::shared_ptr<BodyStreamPump> pump_;
    RunLoop::TimePoint lastActivity_{};
    RunLoop::Duration timeout_{};  // zero: none
    int64_t bodyBytesSent_ = 0;
    int64_t bodyBytesExpected_ = -1;
};

}  // namespace platform::urlsession
