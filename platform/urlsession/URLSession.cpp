#include "platform/urlsession/URLSession.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/urlsession/BodyStreamPump.h"
#include "platform/urlsession/URLErrorTranslation.h"

namespace platform::urlsession {

namespace {

using cfnetwork::CurlHttpExchange;
using cfnetwork::CurlMultiDriver;
using cfnetwork::HttpMessage;

// The idle timer repeats this rarely: it stays valid after it fired, and each firing moves it to
// the next task's deadline.
constexpr RunLoop::Duration kFarAway = std::chrono::hours(24 * 365 * 10);

// Idle connections a session keeps: every connection a few hosts may have at once (a session
// talks to a store, its analytics and the odd redirect's target); a session without a per-host
// limit keeps a fixed number.
long connectionCacheSize(long perHost) {
    constexpr long kHosts = 4;
    constexpr long kWithoutLimit = 64;
    return perHost > 0 ? perHost * kHosts : kWithoutLimit;
}

// libcurl allocates its receive buffer for every transfer and frees it at the end: the stream
// stack's half megabyte, allocated and returned to the system for each of a session's many small
// requests, costs more than the extra reads of a large body in these smaller blocks.
constexpr long kReceiveBufferSize = 64 * 1024;

RunLoop::Duration secondsToDuration(double seconds) {
    if (!(seconds > 0)) return RunLoop::Duration::zero();
    // Beyond ten years is no limit in practice, and keeps the deadline arithmetic in range.
    if (seconds > 3.0e8) return kFarAway;
    return std::chrono::duration_cast<RunLoop::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(SessionConfiguration configuration,
                                                                 std::shared_ptr<SessionDelegate> delegate) {
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegate)));
}

URLSession::URLSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate)
    : configuration_(std::move(configuration)),
      delegateQueue_("URLSession delegate queue"),
      commandSource_(RunLoopSource::create([this] { runCommands(); })),
      deliverySource_(RunLoopSource::create([this] { flushDeliveries(); })),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() {
    // Delegate-queue blocks hold the session, so none is pending here and this is not N. A session
    // that was never invalidated ends its threads without telling the delegate anything more.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        invalidated_ = true;
    }
    stopThreads();
    commandSource_->invalidate();
    deliverySource_->invalidate();
}

bool URLSession::isInvalidated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return invalidated_;
}

std::shared_ptr<URLSessionTask> URLSession::dataTaskWithRequest(URLRequest request) {
    return makeTask(std::move(request), false);
}

std::shared_ptr<URLSessionTask> URLSession::uploadTaskWithStreamedRequest(URLRequest request) {
    return makeTask(std::move(request), true);
}

URLSession::TaskPtr URLSession::makeTask(URLRequest request, bool streamed) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An invalidated session makes no task: nothing would ever end it.
    if (invalidated_) return nullptr;
    std::string body = request.takeHTTPBody();
    TaskPtr task(new URLSessionTask(weak_from_this(), nextIdentifier_++, std::move(request), streamed));
    task->body_ = std::move(body);
    tasks_[task->taskIdentifier()] = task;
    return task;
}

// --- any thread ---

void URLSession::resumeTask(const TaskPtr& task) {
    post([this, task] { startOnNetwork(task); });
}

void URLSession::cancelTask(const TaskPtr& task) {
    post([this, task] { cancelOnNetwork(task, URLErrorTranslation::cancelled(task->originalRequest().url())); });
}

bool URLSession::post(std::function<void()> command) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (networkEnded_) return false;
        commands_.push_back(std::move(command));
        if (!started_) {
            started_ = true;
            networkThread_ = std::thread([this] { networkMain(); });
            networkThreadId_ = networkThread_.get_id();
        }
    }
    commandSource_->signal();
    return true;
}

void URLSession::deliver(std::function<void(SessionDelegate&)> callback) {
    outbox_.push_back(std::move(callback));
    // From N to its own loop: no system call, and the source runs once however many signals.
    if (outbox_.size() == 1) deliverySource_->signal();
}

void URLSession::flushDeliveries() {
    if (outbox_.empty()) return;
    std::vector<std::function<void(SessionDelegate&)>> callbacks;
    callbacks.swap(outbox_);
    std::shared_ptr<SessionDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = delegate_;
    }
    // A session being destroyed tells nobody anything more.
    std::shared_ptr<URLSession> self = weak_from_this().lock();
    if (!delegate || !self) return;
    delegateQueue_.async([self = std::move(self), delegate = std::move(delegate), callbacks = std::move(callbacks)] {
        for (const auto& callback : callbacks) callback(*delegate);
    });
}

void URLSession::invalidateAndCancel() {
    std::vector<TaskPtr> all;
    bool threads = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
        for (const auto& [identifier, task] : tasks_) all.push_back(task);
        threads = started_;
    }
    if (!threads && all.empty()) {
        // Nothing ever ran and nothing waits for an answer: the delegate hears it here, alone.
        std::shared_ptr<SessionDelegate> delegate;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delegate = std::move(delegate_);
            invalidationDelivered_ = true;
        }
        if (delegate) delegate->didBecomeInvalidWithError(*this, std::nullopt);
        return;
    }
    const bool posted = post([this, all = std::move(all)] {
        for (const auto& task : all) cancelOnNetwork(task, URLErrorTranslation::cancelled(task->originalRequest().url()));
        // After every completion above: D is first in, first out.
        deliver([this](SessionDelegate& delegate) {
            delegate.didBecomeInvalidWithError(*this, std::nullopt);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                invalidationDelivered_ = true;
            }
            changed_.notify_all();
        });
    });
    if (!posted) return;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // N and D cannot wait for themselves; there the session's destruction stops them.
        if (std::this_thread::get_id() == networkThreadId_ || delegateQueue_.isCurrentThread()) return;
        changed_.wait(lock, [this] { return invalidationDelivered_; });
    }
    stopThreads();
}

void URLSession::stopThreads() {
    std::thread network;
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!networkEnded_) {
            networkEnded_ = true;
            if (started_) {
                commands_.push_back([this] {
                    networkStopping_ = true;
                    loop_->stop();
                });
            }
        }
        if (networkThread_.joinable() && networkThreadId_ != std::this_thread::get_id()) network = std::move(networkThread_);
    }
    commandSource_->signal();
    if (network.joinable()) network.join();
    // D may still deliver what N handed it; then it ends.
    delegateQueue_.stopAndDrain();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The pumps were closed with their tasks: each reader ends after its read in progress.
        reapBodyReadersLocked(true, readers);
    }
    for (auto& reader : readers) reader.join();
    std::shared_ptr<SessionDelegate> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) dropped = std::move(delegate_);
    }
}

void URLSession::reapBodyReadersLocked(bool all, std::vector<std::thread>& joinable) {
    for (auto it = bodyReaders_.begin(); it != bodyReaders_.end();) {
        const bool finished = std::find(finishedBodyReaders_.begin(), finishedBodyReaders_.end(), it->get_id()) !=
                              finishedBodyReaders_.end();
        if (all || finished) {
            if (finished) std::erase(finishedBodyReaders_, it->get_id());
            joinable.push_back(std::move(*it));
            it = bodyReaders_.erase(it);
        } else {
            ++it;
        }
    }
}

// --- the network thread ---

void URLSession::networkMain() {
    RunLoop& loop = RunLoop::current();
    loop_ = loop.ref();
    driver_ = std::make_shared<CurlMultiDriver>(loop_);
    driver_->setMaxHostConnections(configuration_.httpMaximumConnectionsPerHost);
    // The session's point is reuse: sized by the connections a host may have rather than by the
    // transfers running just now, so that a lull between requests does not close the connections
    // the next ones would have used.
    driver_->setConnectionCacheSize(connectionCacheSize(configuration_.httpMaximumConnectionsPerHost));
    driver_->scheduleInMode(RunLoop::kDefaultMode);
    idleTimer_ = RunLoopTimer::create(kFarAway, kFarAway, [this](RunLoopTimer&) { onIdleTimer(); });
    idleTimer_->setFireDate(RunLoop::TimePoint::max());
    loop.addTimer(idleTimer_, RunLoop::kDefaultMode);
    loop.addSource(commandSource_, RunLoop::kDefaultMode);
    loop.addSource(deliverySource_, RunLoop::kDefaultMode);
    runCommands();
    while (!networkStopping_) loop.runInMode(RunLoop::kDefaultMode, RunLoop::kForever);
    // The turn that stopped the loop may have collected callbacks (the invalidation's): D still
    // delivers them before it ends.
    flushDeliveries();

    // Invalidation ended every task before this; anything left is abandoned quietly.
    for (const auto& task : running_) {
        if (task->exchange_) {
            task->exchange_->stop();
            task->exchange_->detach();
            task->exchange_.reset();
        }
        if (task->pump_) task->pump_->close();
        task->network_ = nullptr;
    }
    running_.clear();
    idleTimer_->invalidate();
    loop.removeSource(commandSource_, RunLoop::kDefaultMode);
    loop.removeSource(deliverySource_, RunLoop::kDefaultMode);
    driver_->unscheduleFromMode(RunLoop::kDefaultMode);
    // Closes the connections kept for reuse.
    driver_.reset();
    loop_.reset();
}

void URLSession::runCommands() {
    std::vector<std::function<void()>> commands;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(commands_);
    }
    for (auto& command : commands) command();
}

void URLSession::startOnNetwork(const TaskPtr& task) {
    if (task->state() == URLSessionTask::State::Completed) return;
    const URLRequest& request = task->originalRequest();
    auto message = HttpMessage::createRequest(request.httpMethod(), request.url());
    for (const auto& [name, value] : request.allHTTPHeaderFields()) message->setHeaderFieldValue(name, value);
    if (!task->streamed_) message->setBody(task->body_);
    task->body_.clear();

    CurlHttpExchange::Options options;
    options.autoredirect = true;
    options.persistentConnection = true;
    options.decodeContent = true;
    options.receiveBufferSize = kReceiveBufferSize;
    task->exchange_ = std::make_shared<CurlHttpExchange>(static_cast<CurlHttpExchange::Delegate&>(*task));
    if (task->streamed_) task->pump_ = std::make_shared<BodyStreamPump>(request.httpBodyStream());
    task->network_ = this;
    task->timeout_ = secondsToDuration(request.timeoutInterval() > 0 ? request.timeoutInterval()
                                                                      : configuration_.timeoutIntervalForRequest);
    task->lastActivity_ = loop_->now();
    task->bodyBytesExpected_ = -1;
    if (auto length = request.valueForHTTPHeaderField("Content-Length")) {
        try {
            task->bodyBytesExpected_ = std::stoll(*length);
        } catch (const std::exception&) {
            task->bodyBytesExpected_ = -1;
        }
    } else if (!task->streamed_) {
        task->bodyBytesExpected_ = static_cast<int64_t>(message->body().size());
    }
    running_.push_back(task);

    std::optional<Error> failed = task->exchange_->configure(*message, task->pump_, options);
    if (!failed) {
        if (task->pump_) startBodyReader(task->pump_);
        failed = task->exchange_->start(driver_);
    }
    if (failed) {
        completeOnNetwork(task, URLErrorTranslation::errorFor(*failed, request.url()));
        return;
    }
    armIdleTimer();
}

void URLSession::cancelOnNetwork(const TaskPtr& task, const Error& error) { completeOnNetwork(task, error); }

void URLSession::completeOnNetwork(const TaskPtr& task, const std::optional<Error>& error) {
    if (!task->markCompleted(error)) return;
    if (task->exchange_) {
        // From the exchange's own end this only lets it go: it has left the driver already.
        task->exchange_->stop();
        task->exchange_->detach();
        task->exchange_.reset();
    }
    if (task->pump_) {
        task->pump_->close();
        task->pump_.reset();
    }
    task->network_ = nullptr;
    std::erase(running_, task);
    deliver([this, task, error](SessionDelegate& delegate) {
        delegate.didCompleteWithError(*this, *task, error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tasks_.erase(task->taskIdentifier());
        }
        changed_.notify_all();
    });
    // A task that never reached the delegate (the session lost it) is forgotten all the same.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!delegate_) tasks_.erase(task->taskIdentifier());
}

void URLSession::receivedResponse(const TaskPtr& task, std::shared_ptr<const HTTPURLResponse> response) {
    noteActivity(*task);
    deliver([this, task, response = std::move(response)](SessionDelegate& delegate) {
        delegate.didReceiveResponse(*this, *task, *response);
    });
}

void URLSession::receivedData(const TaskPtr& task, const char* data, size_t length) {
    noteActivity(*task);
    std::string block(data, length);
    deliver([this, task, block = std::move(block)](SessionDelegate& delegate) {
        delegate.didReceiveData(*this, *task, reinterpret_cast<const uint8_t*>(block.data()), block.size());
        if (task->delivered(block.size())) {
            post([task] {
                if (task->exchange_) task->exchange_->resumeReceiving();
            });
        }
    });
}

void URLSession::redirecting(const TaskPtr& task, int status, const std::string& url) {
    noteActivity(*task);
    deliver([this, task, status, url](SessionDelegate& delegate) {
        delegate.willPerformHTTPRedirection(*this, *task, status, url);
    });
}

void URLSession::sentBody(const TaskPtr& task, int64_t count) {
    noteActivity(*task);
    const int64_t total = task->bodyBytesSent_;
    const int64_t expected = task->bodyBytesExpected_;
    deliver([this, task, count, total, expected](SessionDelegate& delegate) {
        delegate.didSendBodyData(*this, *task, count, total, expected);
    });
}

void URLSession::noteActivity(URLSessionTask& task) { task.lastActivity_ = loop_->now(); }

void URLSession::armIdleTimer() {
    RunLoop::TimePoint earliest = RunLoop::TimePoint::max();
    for (const auto& task : running_) {
        if (task->timeout_ > RunLoop::Duration::zero()) earliest = std::min(earliest, task->lastActivity_ + task->timeout_);
    }
    idleTimer_->setFireDate(earliest);
}

void URLSession::onIdleTimer() {
    const RunLoop::TimePoint now = loop_->now();
    std::vector<TaskPtr> expired;
    for (const auto& task : running_) {
        if (task->timeout_ == RunLoop::Duration::zero()) continue;
        bool paused = false;
        {
            std::lock_guard<std::mutex> lock(task->deliveryMutex_);
            paused = task->receivePaused_;
        }
        // Held back because the delegate is behind: not the server's silence.
        if (paused) {
            task->lastActivity_ = now;
            continue;
        }
        if (now - task->lastActivity_ >= task->timeout_) expired.push_back(task);
    }
    for (const auto& task : expired) cancelOnNetwork(task, URLErrorTranslation::timedOut(task->originalRequest().url()));
    armIdleTimer();
}

void URLSession::startBodyReader(const std::shared_ptr<BodyStreamPump>& pump) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reapBodyReadersLocked(false, finished);
        bodyReaders_.emplace_back([this, pump] {
            pump->run();
            std::lock_guard<std::mutex> done(mutex_);
            finishedBodyReaders_.push_back(std::this_thread::get_id());
        });
    }
    // Ended already: joining takes no time.
    for (auto& reader : finished) reader.join();
}

}  // namespace platform::urlsession
