/*
 * Keeps a task's own state and relays what its exchange reports to network_, when that is set.
 * resume() and cancel() change state under mutex_, then hand the task to the session if it still
 * exists. Flow control is split across two methods: exchangeReceivedData counts undelivered bytes
 * and refuses more at the high water mark, and delivered() takes them off and says when receiving
 * may resume. Only the first markCompleted sticks.
 */
#include "platform/urlsession/URLSessionTask.h"

#include <utility>

#include "platform/urlsession/BodyStreamPump.h"
#include "platform/urlsession/URLErrorTranslation.h"
#include "platform/urlsession/URLSession.h"

namespace platform::urlsession {

URLSessionTask::URLSessionTask(std::weak_ptr<URLSession> session, uint64_t identifier, URLRequest request,
                               bool streamed)
    : session_(std::move(session)), identifier_(identifier), request_(std::move(request)), streamed_(streamed) {}

URLSessionTask::~URLSessionTask() {
    // A task leaves its network thread with its exchange released; one that never got there
    // has none.
    if (exchange_) exchange_->detach();
    if (pump_) pump_->close();
}

void URLSessionTask::resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A second resume(), or one after cancel() or completion, does nothing; only a suspended
        // task that was never resumed moves to Running.
        if (resumed_ || state_ != State::Suspended) return;
        resumed_ = true;
        state_ = State::Running;
    }
    // Called outside mutex_, since the session's mutex_ comes before a task's locks; once the
    // session is gone, only the state changes.
    if (auto session = session_.lock()) session->resumeTask(shared_from_this());
}

void URLSessionTask::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A task already Canceling still posts another cancel; only a completed one is left alone.
        if (state_ == State::Completed) return;
        state_ = State::Canceling;
    }
    if (auto session = session_.lock()) session->cancelTask(shared_from_this());
}

URLSessionTask::State URLSessionTask::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::shared_ptr<const HTTPURLResponse> URLSessionTask::response() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return response_;
}

std::optional<Error> URLSessionTask::error() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
}

bool URLSessionTask::markCompleted(const std::optional<Error>& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When a cancel and the exchange's own end race, the later caller gets false and its error is
    // dropped.
    if (state_ == State::Completed) return false;
    state_ = State::Completed;
    error_ = error;
    return true;
}

bool URLSessionTask::delivered(size_t length) {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    // Clamped rather than wrapping: with 100 left and 300 reported, 0 remains.
    undelivered_ -= std::min(undelivered_, length);
    // Returns true once, when a paused receive falls below kDeliveryLowWater.
    if (!receivePaused_ || undelivered_ >= kDeliveryLowWater) return false;
    receivePaused_ = false;
    return true;
}

void URLSessionTask::exchangeReceivedResponse(const std::shared_ptr<const cfnetwork::HttpMessage>& response) {
    auto head = std::make_shared<HTTPURLResponse>();
    head->url = exchange_ ? exchange_->finalURL() : request_.url();
    // The exchange made it without a status line or proxy, as the session's responses are.
    head->head = response;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        response_ = head;
    }
    if (network_) network_->receivedResponse(shared_from_this(), std::move(head));
}

bool URLSessionTask::exchangeReceivedData(const char* data, size_t length) {
    {
        std::lock_guard<std::mutex> lock(deliveryMutex_);
        // Checked before adding, so one piece may carry the count past the mark; the next is
        // refused.
        if (undelivered_ >= kDeliveryHighWater) {
            receivePaused_ = true;
            return false;
        }
        undelivered_ += length;
    }
    if (network_) network_->receivedData(shared_from_this(), data, length);
    return true;
}

void URLSessionTask::exchangeEnded(const std::optional<Error>& error) {
    if (!network_) return;
    std::optional<Error> ended;
    // A clean end stays error-free; any error is translated against the URL the exchange ended at.
    if (error) ended = URLErrorTranslation::errorFor(*error, exchange_ ? exchange_->finalURL() : request_.url());
    network_->completeOnNetwork(shared_from_this(), ended);
}

void URLSessionTask::exchangeWillRedirect(int status, const std::string& url) {
    if (network_) network_->redirecting(shared_from_this(), status, url);
}

void URLSessionTask::exchangeSentBody(size_t count) {
    bodyBytesSent_ += static_cast<int64_t>(count);
    if (network_) network_->sentBody(shared_from_this(), static_cast<int64_t>(count));
}

}  // namespace platform::urlsession
