#include "platform/urlsession/URLSession.h"

#include <sched.h>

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

// libcurl takes the receive buffer afresh for every transfer and gives it back at the transfer's
// end: 64 KiB keeps that small for small requests, and a large body still arrives at loopback
// speed.
constexpr long kReceiveBufferSize = 64 * 1024;

// The processors the calling thread may run on. A machine's count overstates them under a CPU set
// (a container's, or taskset's), where threads chosen for the machine would crowd fewer
// processors.
long usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    // More processors than a CPU set holds: the machine's count.
    return std::max(1L, static_cast<long>(std::thread::hardware_concurrency()));
}

// The network threads a session runs (see SessionConfiguration::networkThreadCount).
size_t laneCount(const SessionConfiguration& configuration) {
    constexpr long kConnectionsPerThread = 8;
    // With eight processors or more the network threads, not the processors, bound the rate of
    // small requests, so there a thread carries fewer connections; below that the extra threads
    // cost more than they carry. StreamStackBench's SmallRequests/session/queued/16 case tunes
    // these counts.
    constexpr long kConnectionsPerThreadOnMany = 4;
    constexpr long kManyProcessors = 8;
    constexpr long kMostChosen = 4;
    constexpr long kMostAsked = 64;
    constexpr long kWithoutLimitAs = 32;
    const long perHost = configuration.httpMaximumConnectionsPerHost;
    long count = std::min(configuration.networkThreadCount, kMostAsked);
    if (count <= 0) {
        const long processors = usableProcessors();
        // At most one per processor, not one per two: a network thread is one runnable thread
        // among the session's callers, and on two processors a single one carrying sixteen
        // connections is starved by them (the same case shows it).
        const long perThread = processors >= kManyProcessors ? kConnectionsPerThreadOnMany : kConnectionsPerThread;
        count = std::min({(perHost > 0 ? perHost : kWithoutLimitAs) / perThread, processors, kMostChosen});
    }
    if (perHost > 0) count = std::min(count, perHost);
    return static_cast<size_t>(std::max(1L, count));
}

RunLoop::Duration secondsToDuration(double seconds) {
    if (!(seconds > 0)) return RunLoop::Duration::zero();
    // Beyond ten years is no limit in practice, and keeps the deadline arithmetic in range.
    if (seconds > 3.0e8) return kFarAway;
    return std::chrono::duration_cast<RunLoop::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(SessionConfiguration configuration,
                                                                 std::shared_ptr<SessionDelegate> delegate) {
    return std::shared_ptr<URLSession>(new URLSession(std::move(configuration), std::move(delegate)),
                                       &URLSession::destroy);
}

void URLSession::destroy(URLSession* session) {
    bool onNetwork = false;
    {
        std::lock_guard<std::mutex> lock(session->mutex_);
        onNetwork = session->isNetworkThreadLocked();
    }
    if (!onNetwork) {
        delete session;
        return;
    }
    // The last hold went with a delegate block that a network thread ran itself (the owner let go
    // meanwhile): that thread cannot wait for itself to stop. Another does it, as the delegate
    // queue's own thread would have; the network thread goes on with its turn meanwhile, and the
    // destructor waits for it to end.
    const dispatch::StartThread start = session->configuration_.startThread;
    dispatch::startThread(start, [session] { delete session; }).detach();
}

URLSession::URLSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate)
    : configuration_(std::move(configuration)),
      delegateQueue_("URLSession delegate queue", configuration_.startThread),
      delegate_(std::move(delegate)) {
    const size_t count = laneCount(configuration_);
    const long perHost = configuration_.httpMaximumConnectionsPerHost;
    for (size_t i = 0; i < count; ++i) {
        auto lane = std::make_unique<Lane>(i);
        Lane* raw = lane.get();
        lane->commandSource = RunLoopSource::create([this, raw] { runCommands(*raw); });
        lane->deliverySource = RunLoopSource::create([this, raw] { flushDeliveries(*raw); });
        // The per-host limit shared out, the first lanes taking what does not divide evenly.
        const long share = static_cast<long>(count);
        lane->maxHostConnections = perHost > 0 ? perHost / share + (static_cast<long>(i) < perHost % share ? 1 : 0) : 0;
        lanes_.push_back(std::move(lane));
    }
}

URLSession::~URLSession() {
    // Delegate-queue blocks hold the session, so none is pending here and this is not N. A session
    // that was never invalidated ends its threads without telling the delegate anything more.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        invalidated_ = true;
    }
    stopThreads();
    for (const auto& lane : lanes_) {
        lane->commandSource->invalidate();
        lane->deliverySource->invalidate();
    }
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

void URLSession::resumeTask(const TaskPtr& task) { postToTaskLane(*task, Command{Command::Kind::Start, task, {}}); }

void URLSession::cancelTask(const TaskPtr& task) { postToTaskLane(*task, Command{Command::Kind::Cancel, task, {}}); }

URLSession::Lane& URLSession::laneForLocked(URLSessionTask& task) {
    if (task.lane_ == URLSessionTask::kNoLane) {
        size_t chosen = 0;
        for (size_t i = 1; i < lanes_.size(); ++i) {
            if (lanes_[i]->unfinished < lanes_[chosen]->unfinished) chosen = i;
        }
        task.lane_ = chosen;
        ++lanes_[chosen]->unfinished;
    }
    return *lanes_[task.lane_];
}

void URLSession::postToTaskLane(URLSessionTask& task, Command command) {
    Lane* lane = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lane = &laneForLocked(task);
        if (!queueLocked(*lane, std::move(command))) return;
    }
    lane->commandSource->signal();
}

bool URLSession::queueLocked(Lane& lane, std::function<void()> block) {
    return queueLocked(lane, Command{Command::Kind::Block, nullptr, std::move(block)});
}

bool URLSession::queueLocked(Lane& lane, Command command) {
    if (networkEnded_) return false;
    lane.commands.push_back(std::move(command));
    if (!lane.started) {
        lane.started = true;
        lane.thread = dispatch::startThread(configuration_.startThread, [this, &lane] { networkMain(lane); });
        lane.threadId = lane.thread.get_id();
    }
    return true;
}

bool URLSession::isNetworkThreadLocked() const {
    const std::thread::id self = std::this_thread::get_id();
    return std::any_of(lanes_.begin(), lanes_.end(), [&](const auto& lane) { return lane->threadId == self; });
}

void URLSession::deliver(Lane& lane, Delivery delivery) {
    lane.outbox.push_back(std::move(delivery));
    // From N to its own loop: no system call, and the source runs once however many signals.
    if (lane.outbox.size() == 1) lane.deliverySource->signal();
}

void URLSession::deliver(Lane& lane, std::function<void(SessionDelegate&)> callback) {
    Delivery delivery;
    delivery.callback = std::move(callback);
    deliver(lane, std::move(delivery));
}

void URLSession::perform(SessionDelegate& delegate, Delivery& delivery) {
    switch (delivery.kind) {
        case Delivery::Kind::Response:
            delegate.didReceiveResponse(*this, *delivery.task, *delivery.response);
            break;
        case Delivery::Kind::Data:
            delegate.didReceiveData(*this, *delivery.task, reinterpret_cast<const uint8_t*>(delivery.data.data()),
                                    delivery.data.size());
            if (delivery.task->delivered(delivery.data.size())) {
                postToTaskLane(*delivery.task, Command{Command::Kind::ResumeReceiving, delivery.task, {}});
            }
            break;
        case Delivery::Kind::Completion:
            delegate.didCompleteWithError(*this, *delivery.task, delivery.error);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                tasks_.erase(delivery.task->taskIdentifier());
            }
            changed_.notify_all();
            break;
        case Delivery::Kind::Callback:
            delivery.callback(delegate);
            break;
    }
}

void URLSession::flushDeliveries(Lane& lane) {
    if (lane.outbox.empty()) return;
    std::vector<Delivery> deliveries;
    deliveries.swap(lane.outbox);
    // A turn delivers a few events: room for them at once, not by doubling.
    lane.outbox.reserve(deliveries.size());
    std::shared_ptr<SessionDelegate> delegate;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        delegate = delegate_;
    }
    // A session being destroyed tells nobody anything more.
    std::shared_ptr<URLSession> self = weak_from_this().lock();
    if (!delegate || !self) return;
    // D is nearly always idle when a turn ends: N then runs the block itself instead of waking D's
    // thread for it (a wake-up per turn, which costs more than the callbacks of a small request).
    const RunLoop::TimePoint before = lane.loop->now();
    delegateQueue_.runHereOrAsync([self = std::move(self), delegate = std::move(delegate),
                                   deliveries = std::move(deliveries)]() mutable {
        for (auto& delivery : deliveries) self->perform(*delegate, delivery);
    });
    // While N ran the delegate it read nothing: that time is no task's silence.
    const RunLoop::Duration spent = lane.loop->now() - before;
    if (spent > RunLoop::Duration::zero()) {
        for (const auto& task : lane.running) task->lastActivity_ += spent;
    }
}

void URLSession::invalidateAndCancel() {
    std::vector<std::vector<TaskPtr>> byLane(lanes_.size());
    std::vector<Lane*> involved;
    bool networkEnded = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (invalidated_) return;
        invalidated_ = true;
        for (const auto& [identifier, task] : tasks_) {
            // A task never resumed nor cancelled is cancelled by the first lane, which then owns it.
            if (task->lane_ == URLSessionTask::kNoLane) {
                task->lane_ = 0;
                ++lanes_[0]->unfinished;
            }
            byLane[task->lane_].push_back(task);
        }
        for (const auto& lane : lanes_) {
            if (lane->started || !byLane[lane->index].empty()) involved.push_back(lane.get());
        }
        // Set before any lane can take its part.
        lanesInvalidating_ = involved.size();
        networkEnded = networkEnded_;
        for (Lane* lane : involved) {
            queueLocked(*lane,
                        [this, lane, tasks = std::move(byLane[lane->index])] { invalidateOnNetwork(*lane, tasks); });
        }
    }
    if (involved.empty()) {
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
    // N has stopped already (the session is being destroyed): nobody is told anything more.
    if (networkEnded) return;
    for (Lane* lane : involved) lane->commandSource->signal();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // N and D cannot wait for themselves; there the session's destruction stops them.
        if (isNetworkThreadLocked() || delegateQueue_.isCurrentThread()) return;
        changed_.wait(lock, [this] { return invalidationDelivered_; });
    }
    stopThreads();
}

void URLSession::stopThreads() {
    std::vector<std::thread> network;
    std::vector<std::thread> readers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!networkEnded_) {
            networkEnded_ = true;
            for (const auto& lane : lanes_) {
                if (!lane->started) continue;
                Lane* raw = lane.get();
                // Queued directly: queueLocked refuses commands once the network has ended.
                lane->commands.push_back(Command{Command::Kind::Block, nullptr, [raw] {
                                                     raw->stopping = true;
                                                     raw->loop->stop();
                                                 }});
            }
        }
        for (const auto& lane : lanes_) {
            if (lane->thread.joinable() && lane->threadId != std::this_thread::get_id()) {
                network.push_back(std::move(lane->thread));
            }
        }
    }
    for (const auto& lane : lanes_) lane->commandSource->signal();
    for (auto& thread : network) thread.join();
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

void URLSession::setClockForTest(std::shared_ptr<RunLoopClock> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clockForTest_ = std::move(clock);
}

void URLSession::networkMain(Lane& lane) {
    RunLoop& loop = RunLoop::current();
    lane.loop = loop.ref();
    std::shared_ptr<RunLoopClock> clock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        clock = clockForTest_;
    }
    if (clock) loop.setClockForTest(std::move(clock));
    lane.driver = std::make_shared<CurlMultiDriver>(lane.loop);
    lane.driver->setMaxHostConnections(lane.maxHostConnections);
    // The session's point is reuse: sized by the connections a host may have rather than by the
    // transfers running just now, so that a lull between requests does not close the connections
    // the next ones would have used.
    lane.driver->setConnectionCacheSize(connectionCacheSize(lane.maxHostConnections));
    lane.driver->scheduleInMode(RunLoop::kDefaultMode);
    lane.idleTimer = RunLoopTimer::create(kFarAway, kFarAway, [this, &lane](RunLoopTimer&) { onIdleTimer(lane); });
    lane.idleTimer->setFireDate(RunLoop::TimePoint::max());
    loop.addTimer(lane.idleTimer, RunLoop::kDefaultMode);
    loop.addSource(lane.commandSource, RunLoop::kDefaultMode);
    loop.addSource(lane.deliverySource, RunLoop::kDefaultMode);
    runCommands(lane);
    while (!lane.stopping) loop.runInMode(RunLoop::kDefaultMode, RunLoop::kForever);
    // The turn that stopped the loop may have collected callbacks (the invalidation's): D still
    // delivers them before it ends.
    flushDeliveries(lane);

    // Invalidation ended every task before this; anything left is abandoned quietly.
    for (const auto& task : lane.running) {
        if (task->exchange_) {
            task->exchange_->stop();
            task->exchange_->detach();
            task->exchange_.reset();
        }
        if (task->pump_) task->pump_->close();
        task->network_ = nullptr;
    }
    lane.running.clear();
    lane.idleTimer->invalidate();
    loop.removeSource(lane.commandSource, RunLoop::kDefaultMode);
    loop.removeSource(lane.deliverySource, RunLoop::kDefaultMode);
    lane.driver->unscheduleFromMode(RunLoop::kDefaultMode);
    // Closes the connections kept for reuse.
    lane.driver.reset();
    lane.loop.reset();
}

void URLSession::runCommands(Lane& lane) {
    // The lane's two lists take turns, each keeping its room: a command that comes while these run
    // finds room without an allocation.
    std::vector<Command> commands = std::move(lane.spareCommands);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands.swap(lane.commands);
    }
    for (auto& command : commands) {
        switch (command.kind) {
            case Command::Kind::Start:
                startOnNetwork(command.task);
                break;
            case Command::Kind::Cancel:
                cancelOnNetwork(command.task, URLErrorTranslation::cancelled(command.task->originalRequest().url()));
                break;
            case Command::Kind::ResumeReceiving:
                if (command.task->exchange_) command.task->exchange_->resumeReceiving();
                break;
            case Command::Kind::Block:
                command.block();
                break;
        }
    }
    commands.clear();
    lane.spareCommands = std::move(commands);
}

void URLSession::startOnNetwork(const TaskPtr& task) {
    if (task->state() == URLSessionTask::State::Completed) return;
    Lane& lane = laneOf(*task);
    const URLRequest& request = task->originalRequest();
    auto message = HttpMessage::createRequest(request.httpMethod(), request.url());
    for (const auto& [name, value] : request.allHTTPHeaderFields()) message->setHeaderFieldValue(name, value);
    if (!task->streamed_) message->setBody(std::move(task->body_));
    task->body_.clear();

    CurlHttpExchange::Options options;
    options.autoredirect = true;
    options.persistentConnection = true;
    options.decodeContent = true;
    options.receiveBufferSize = kReceiveBufferSize;
    options.headWithStatusLine = false;
    task->exchange_ = std::make_shared<CurlHttpExchange>(static_cast<CurlHttpExchange::Delegate&>(*task));
    if (task->streamed_) task->pump_ = std::make_shared<BodyStreamPump>(request.httpBodyStream());
    task->network_ = this;
    task->timeout_ = secondsToDuration(request.timeoutInterval() > 0 ? request.timeoutInterval()
                                                                     : configuration_.timeoutIntervalForRequest);
    task->lastActivity_ = lane.loop->now();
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
    lane.running.push_back(task);

    std::optional<Error> failed = task->exchange_->configure(message, task->pump_, options, lane.driver);
    if (!failed) {
        if (task->pump_) startBodyReader(task->pump_);
        failed = task->exchange_->start(lane.driver);
    }
    if (failed) {
        completeOnNetwork(task, URLErrorTranslation::errorFor(*failed, request.url()));
        return;
    }
    armIdleTimer(lane);
}

void URLSession::cancelOnNetwork(const TaskPtr& task, const Error& error) { completeOnNetwork(task, error); }

void URLSession::invalidateOnNetwork(Lane& lane, const std::vector<TaskPtr>& tasks) {
    for (const auto& task : tasks) cancelOnNetwork(task, URLErrorTranslation::cancelled(task->originalRequest().url()));
    // This lane's completions go to D now, before the count falls: the session's end, delivered
    // by whichever lane comes last, then follows every task's (D is first in, first out).
    flushDeliveries(lane);
    if (lanesInvalidating_.fetch_sub(1) != 1) return;
    deliver(lane, [this](SessionDelegate& delegate) {
        delegate.didBecomeInvalidWithError(*this, std::nullopt);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            invalidationDelivered_ = true;
        }
        changed_.notify_all();
    });
}

void URLSession::completeOnNetwork(const TaskPtr& task, const std::optional<Error>& error) {
    if (!task->markCompleted(error)) return;
    Lane& lane = laneOf(*task);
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
    std::erase(lane.running, task);
    Delivery completion;
    completion.kind = Delivery::Kind::Completion;
    completion.task = task;
    completion.error = error;
    deliver(lane, std::move(completion));
    std::lock_guard<std::mutex> lock(mutex_);
    --lane.unfinished;
    // A task that never reached the delegate (the session lost it) is forgotten all the same.
    if (!delegate_) tasks_.erase(task->taskIdentifier());
}

void URLSession::receivedResponse(const TaskPtr& task, std::shared_ptr<const HTTPURLResponse> response) {
    noteActivity(*task);
    Delivery delivery;
    delivery.kind = Delivery::Kind::Response;
    delivery.task = task;
    delivery.response = std::move(response);
    deliver(laneOf(*task), std::move(delivery));
}

void URLSession::receivedData(const TaskPtr& task, const char* data, size_t length) {
    noteActivity(*task);
    Delivery delivery;
    delivery.kind = Delivery::Kind::Data;
    delivery.task = task;
    delivery.data.assign(data, length);
    deliver(laneOf(*task), std::move(delivery));
}

void URLSession::redirecting(const TaskPtr& task, int status, const std::string& url) {
    noteActivity(*task);
    deliver(laneOf(*task), [this, task, status, url](SessionDelegate& delegate) {
        delegate.willPerformHTTPRedirection(*this, *task, status, url);
    });
}

void URLSession::sentBody(const TaskPtr& task, int64_t count) {
    noteActivity(*task);
    const int64_t total = task->bodyBytesSent_;
    const int64_t expected = task->bodyBytesExpected_;
    deliver(laneOf(*task), [this, task, count, total, expected](SessionDelegate& delegate) {
        delegate.didSendBodyData(*this, *task, count, total, expected);
    });
}

void URLSession::noteActivity(URLSessionTask& task) { task.lastActivity_ = laneOf(task).loop->now(); }

void URLSession::armIdleTimer(Lane& lane) {
    RunLoop::TimePoint earliest = RunLoop::TimePoint::max();
    for (const auto& task : lane.running) {
        if (task->timeout_ > RunLoop::Duration::zero())
            earliest = std::min(earliest, task->lastActivity_ + task->timeout_);
    }
    lane.idleTimer->setFireDate(earliest);
}

void URLSession::onIdleTimer(Lane& lane) {
    const RunLoop::TimePoint now = lane.loop->now();
    std::vector<TaskPtr> expired;
    for (const auto& task : lane.running) {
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
    for (const auto& task : expired)
        cancelOnNetwork(task, URLErrorTranslation::timedOut(task->originalRequest().url()));
    armIdleTimer(lane);
}

void URLSession::startBodyReader(const std::shared_ptr<BodyStreamPump>& pump) {
    std::vector<std::thread> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        reapBodyReadersLocked(false, finished);
        bodyReaders_.push_back(dispatch::startThread(configuration_.startThread, [this, pump] {
            pump->run();
            std::lock_guard<std::mutex> done(mutex_);
            finishedBodyReaders_.push_back(std::this_thread::get_id());
        }));
    }
    // Ended already: joining takes no time.
    for (auto& reader : finished) reader.join();
}

}  // namespace platform::urlsession
