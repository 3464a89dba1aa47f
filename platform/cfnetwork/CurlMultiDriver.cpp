/*
 * Runs a libcurl multi handle on one thread's run loop. libcurl's socket and timer callbacks
 * (onSocket, onTimer) become run-loop file descriptors and a timer, and when one fires,
 * socketAction runs curl_multi_socket_action. collectDone then hands finished transfers back to
 * their owners and may re-add them. The shared state is active_ (easy handle to transfer),
 * sockets_ and inCurl_, which marks that libcurl is on the stack so removals wait in removals_
 * until it returns. driveFor replaces the loop with one ppoll over the same descriptors and timer
 * date, and other threads reach the driver only through queued resumes and the kept-handle pool.
 */
#include "platform/cfnetwork/CurlMultiDriver.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <stdexcept>

#include "platform/foundation/Timespec.h"

namespace platform::cfnetwork {

namespace {

// call_once makes the process-wide libcurl setup run a single time, even when drivers are made on
// several threads at once.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The driver's timer repeats this rarely: it is a one-shot that libcurl moves (a repeating timer
// stays valid after it fired, so it can be moved again).
constexpr RunLoop::Duration kFarAway = std::chrono::hours(24 * 365 * 10);

// The drivers of this thread, one per run loop (nearly always one: the thread's own loop).
thread_local std::vector<std::shared_ptr<CurlMultiDriver>> tDrivers;

// An error sets CURL_CSELECT_ERR next to whatever other bits are present; no bits gives 0.
int curlEvents(unsigned events) {
    int flags = 0;
    if ((events & RunLoopFileDescriptor::kReadable) != 0) flags |= CURL_CSELECT_IN;
    if ((events & RunLoopFileDescriptor::kWritable) != 0) flags |= CURL_CSELECT_OUT;
    if ((events & RunLoopFileDescriptor::kError) != 0) flags |= CURL_CSELECT_ERR;
    return flags;
}

}  // namespace

std::shared_ptr<CurlMultiDriver> CurlMultiDriver::forRunLoop(RunLoop& loop) {
    // Kept for the thread's life: a worker runs request after request on it, and the connections
    // it keeps serve the worker's next request.
    for (const auto& driver : tDrivers) {
        // Drivers are matched by the loop's address, so each distinct run loop of the thread gets
        // its own driver.
        if (driver->loop_.get() == &loop) return driver;
    }
    // The driver holds the loop through a shared pointer, so the loop outlives every driver that
    // refers to it.
    tDrivers.push_back(std::make_shared<CurlMultiDriver>(loop.ref()));
    return tDrivers.back();
}

bool CurlMultiDriver::driveCurrentThreadFor(RunLoop::Duration timeout) {
    for (const auto& driver : tDrivers) {
        // Only the first driver that has transfers and is not already inside libcurl is driven,
        // and its result is returned.
        if (driver->hasTransfers() && !driver->inCurl_) return driver->driveFor(timeout);
    }
    return false;
}

CurlMultiDriver::CurlMultiDriver(std::shared_ptr<RunLoop> loop)
    : loop_(std::move(loop)), owner_(std::this_thread::get_id()) {
    initialiseCurlOnce();
    // The multi handle gets `this` as user data for both callbacks, so the driver must stay at one
    // address; it is non-copyable and made through make_shared.
    multi_.reset(curl_multi_init());
    if (!multi_) throw std::runtime_error("curl_multi_init failed");
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETFUNCTION, &CurlMultiDriver::onSocket);
    curl_multi_setopt(multi_.get(), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERFUNCTION, &CurlMultiDriver::onTimer);
    curl_multi_setopt(multi_.get(), CURLMOPT_TIMERDATA, this);
    // The sources call back with a plain pointer: the destructor invalidates them first.
    timer_ = RunLoopTimer::create(kFarAway, kFarAway, [this](RunLoopTimer&) {
        // The date is cleared before libcurl runs, so an onTimer call made from inside
        // socketAction can set a fresh date that is not overwritten.
        timerDate_ = RunLoop::TimePoint::max();
        socketAction(CURL_SOCKET_TIMEOUT, 0);
    });
    // The timer is parked at the far end of time until libcurl first asks for a timeout.
    timer_->setFireDate(RunLoop::TimePoint::max());
    resumeSource_ = RunLoopSource::create([this] { runResumes(); });
}

CurlMultiDriver::~CurlMultiDriver() {
    // Handles leave the multi handle before it is cleaned up, while their transfers are still
    // alive.
    for (auto& [easy, transfer] : active_) curl_multi_remove_handle(multi_.get(), easy);
    active_.clear();
    removals_.clear();
    // Closes the kept connections; libcurl may still report their sockets gone, so the tables
    // stay until it has.
    multi_.reset();
    for (const auto& [mode, count] : modes_) removeSources(mode);
    modes_.clear();
    // Descriptors left in the table are invalidated, so their callbacks, which hold a plain
    // pointer to this driver, never run afterwards.
    for (auto& [socket, descriptor] : sockets_) descriptor->invalidate();
    sockets_.clear();
    timer_->invalidate();
    resumeSource_->invalidate();
    // The kept handles are swapped out under the lock and cleaned up outside it.
    std::vector<CURL*> kept;
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        kept.swap(kept_);
    }
    for (CURL* easy : kept) curl_easy_cleanup(easy);
}

CURL* CurlMultiDriver::takeEasyHandle() {
    {
        std::lock_guard<std::mutex> lock(keptMutex_);
        if (!kept_.empty()) {
            // The most recently kept handle is reused first.
            CURL* easy = kept_.back();
            kept_.pop_back();
            return easy;
        }
    }
    // This may return null, which is passed on to the caller.
    return curl_easy_init();
}

size_t CurlMultiDriver::keptEasyHandles() const {
    std::lock_guard<std::mutex> lock(keptMutex_);
    return kept_.size();
}

void CurlMultiDriver::keepEasyHandle(CURL* easy, bool asConfigured) {
    if (easy == nullptr) return;
    // A handle remembers the last system error of a failed connect or read across transfers (not
    // even a reset clears it), and a later failure of another kind would be reported with it:
    // such a handle is not kept.
    long lastErrno = 0;
    // A handle whose error number cannot be read is cleaned up as well.
    if (curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &lastErrno) == CURLE_OK && lastErrno == 0) {
        // Reset outside the lock: it frees what the last transfer set (its lists, its strings).
        if (!asConfigured) curl_easy_reset(easy);
        std::lock_guard<std::mutex> lock(keptMutex_);
        // The pool holds at most kKeptEasyHandles (8), so a ninth handle offered while eight are
        // kept is cleaned up.
        if (kept_.size() < kKeptEasyHandles) {
            kept_.push_back(easy);
            return;
        }
    }
    curl_easy_cleanup(easy);
}

bool CurlMultiDriver::add(const std::shared_ptr<Transfer>& transfer) {
    CURL* easy = transfer->easyHandle();
    // Adding a handle that is already active does nothing and keeps the transfer stored first.
    if (active_.count(easy) != 0) return true;
    if (curl_multi_add_handle(multi_.get(), easy) != CURLM_OK) return false;
    active_[easy] = transfer;
    return true;
}

void CurlMultiDriver::remove(Transfer& transfer) {
    CURL* easy = transfer.easyHandle();
    auto it = active_.find(easy);
    if (it == active_.end()) return;
    if (inCurl_) {
        // libcurl forbids taking a handle out from inside its own callbacks.
        removals_.push_back(it->second);
        return;
    }
    // The copy keeps the transfer alive until curl_multi_remove_handle has returned with its
    // handle.
    auto keep = it->second;  // the transfer may hold the last reference to itself here
    active_.erase(it);
    curl_multi_remove_handle(multi_.get(), easy);
}

void CurlMultiDriver::setMaxHostConnections(long limit) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, limit);
}

void CurlMultiDriver::setConnectionCacheSize(long count) {
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, count);
}

void CurlMultiDriver::resume(const std::shared_ptr<Transfer>& transfer) {
    // On the owning thread, outside libcurl, the pause is lifted at once; a transfer that is no
    // longer active is ignored.
    if (std::this_thread::get_id() == owner_ && !inCurl_) {
        if (active_.count(transfer->easyHandle()) != 0) transfer->resumeNow();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        // Resumes are queued as weak pointers, so a queued resume does not keep a transfer alive;
        // runResumes skips one that is already gone.
        resumes_.push_back(transfer);
    }
    resumeSource_->signal();
}

void CurlMultiDriver::runResumes() {
    std::vector<std::weak_ptr<Transfer>> resumes;
    {
        std::lock_guard<std::mutex> lock(resumeMutex_);
        // The queue is swapped out so resumeNow runs without the lock; a resume queued meanwhile
        // waits for the next signal.
        resumes.swap(resumes_);
    }
    for (auto& weak : resumes) {
        auto transfer = weak.lock();
        if (transfer && active_.count(transfer->easyHandle()) != 0) transfer->resumeNow();
    }
}

void CurlMultiDriver::scheduleInMode(const std::string& mode) {
    // Each mode is counted: two streams in one mode give a count of 2 but only one addSources.
    if (modes_[mode]++ == 0) addSources(mode);
}

void CurlMultiDriver::unscheduleFromMode(const std::string& mode) {
    auto it = modes_.find(mode);
    if (it == modes_.end()) return;
    // Sources leave the loop only when the last stream of that mode unschedules; an unknown mode
    // is ignored.
    if (--it->second > 0) return;
    modes_.erase(it);
    removeSources(mode);
}

void CurlMultiDriver::addSources(const std::string& mode) {
    loop_->addTimer(timer_, mode);
    loop_->addSource(resumeSource_, mode);
    // Sockets that appear later are added in onSocket for every mode then in modes_.
    for (auto& [socket, descriptor] : sockets_) loop_->addFileDescriptor(descriptor, mode);
}

void CurlMultiDriver::removeSources(const std::string& mode) {
    loop_->removeTimer(timer_, mode);
    loop_->removeSource(resumeSource_, mode);
    for (auto& [socket, descriptor] : sockets_) loop_->removeFileDescriptor(descriptor, mode);
}

int CurlMultiDriver::onSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<CurlMultiDriver*>(user);
    if (what == CURL_POLL_REMOVE) {
        auto it = self->sockets_.find(socket);
        if (it != self->sockets_.end()) {
            // Invalidated first: libcurl closes the socket after this, and its number may come
            // back at once for another connection.
            it->second->invalidate();
            // The descriptor leaves every scheduled mode so the loop stops watching the socket
            // number.
            for (const auto& [mode, count] : self->modes_) self->loop_->removeFileDescriptor(it->second, mode);
            self->sockets_.erase(it);
        }
        return 0;
    }
    // A socket seen for the first time gets an empty entry here, which is filled just below.
    auto& descriptor = self->sockets_[socket];
    if (!descriptor) {
        descriptor = RunLoopFileDescriptor::create(socket, [self, socket](unsigned events) {
            self->socketAction(socket, curlEvents(events));
        });
        for (const auto& [mode, count] : self->modes_) self->loop_->addFileDescriptor(descriptor, mode);
    }
    // CURL_POLL_NONE gives an interest of 0: the descriptor stays but waits for nothing, and
    // driveFor leaves it out of its poll.
    unsigned interest = 0;
    if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) interest |= RunLoopFileDescriptor::kReadable;
    if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) interest |= RunLoopFileDescriptor::kWritable;
    descriptor->setInterest(interest);
    return 0;
}

int CurlMultiDriver::onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<CurlMultiDriver*>(user);
    self->timerDate_ =
        timeoutMs < 0 ? RunLoop::TimePoint::max() : self->loop_->now() + std::chrono::milliseconds(timeoutMs);
    self->timer_->setFireDate(self->timerDate_);
    return 0;
}

void CurlMultiDriver::socketAction(curl_socket_t socket, int events) {
    auto self = shared_from_this();  // a transfer's end may drop the last stream holding the driver
    int running = 0;
    // While the flag is set, remove() is deferred and resume() is queued instead of running inside
    // libcurl.
    inCurl_ = true;
    curl_multi_socket_action(multi_.get(), socket, events, &running);
    inCurl_ = false;
    // Finished handles are taken out here, after libcurl has returned, because libcurl forbids
    // removing a handle from inside its callbacks.
    collectDone();
    if (!removals_.empty()) {
        std::vector<std::shared_ptr<Transfer>> removals;
        removals.swap(removals_);
        for (auto& transfer : removals) remove(*transfer);
    }
}

void CurlMultiDriver::collectDone() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_.get(), &queued)) {
        // Every queued message is read; messages other than DONE and handles already removed are
        // skipped.
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        const CURLcode result = message->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto transfer = it->second;
        active_.erase(it);
        curl_multi_remove_handle(multi_.get(), easy);
        // True asks for a rerun with the same handle and transfer. If re-adding fails, the
        // transfer is told CURLE_FAILED_INIT and its answer to that is not acted on.
        if (!transfer->transferDone(result)) continue;
        if (curl_multi_add_handle(multi_.get(), easy) == CURLM_OK) {
            active_[easy] = transfer;
        } else {
            transfer->transferDone(CURLE_FAILED_INIT);
        }
    }
}

bool CurlMultiDriver::driveFor(RunLoop::Duration timeout) {
    if (inCurl_ || active_.empty()) return false;
    // Queued resumes run first, so a paused transfer can take part in this poll.
    runResumes();
    std::vector<pollfd> set;
    std::vector<std::shared_ptr<RunLoopFileDescriptor>> polled;
    for (const auto& [socket, descriptor] : sockets_) {
        const unsigned interest = descriptor->interest();
        if (interest == 0) continue;
        short events = 0;
        if ((interest & RunLoopFileDescriptor::kReadable) != 0) events |= POLLIN;
        if ((interest & RunLoopFileDescriptor::kWritable) != 0) events |= POLLOUT;
        set.push_back(pollfd{socket, events, 0});
        polled.push_back(descriptor);
    }
    RunLoop::Duration wait = timeout;
    if (timerDate_ != RunLoop::TimePoint::max()) {
        // The wait is cut to libcurl's timer, and a past date waits zero. For example, a 5 s
        // timeout with the timer due in 200 ms polls for 200 ms.
        wait = std::min(wait, std::max(RunLoop::Duration::zero(), timerDate_ - loop_->now()));
    }
    const timespec limit = toTimespec(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
    // No signal mask is passed; a timeout (0) or an error (-1) skips the socket loop, and the
    // timer check below still runs.
    const int ready = ::ppoll(set.data(), set.size(), &limit, nullptr);
    auto self = shared_from_this();
    for (size_t i = 0; ready > 0 && i < set.size(); ++i) {
        // A descriptor that an earlier socketAction in this loop removed has been invalidated, and
        // it is skipped.
        if (set[i].revents == 0 || !polled[i]->isValid()) continue;
        unsigned events = 0;
        // Error, hangup and an invalid socket are reported as readable, writable and error at
        // once, so libcurl looks at the socket whichever way it waits.
        if ((set[i].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            events |=
                RunLoopFileDescriptor::kReadable | RunLoopFileDescriptor::kWritable | RunLoopFileDescriptor::kError;
        }
        if ((set[i].revents & POLLIN) != 0) events |= RunLoopFileDescriptor::kReadable;
        if ((set[i].revents & POLLOUT) != 0) events |= RunLoopFileDescriptor::kWritable;
        socketAction(set[i].fd, curlEvents(events));
    }
    // Without the run loop its timer cannot fire, so a due timeout is run here, and the run-loop
    // timer is parked so it does not fire a second time.
    if (timerDate_ <= loop_->now()) {
        timerDate_ = RunLoop::TimePoint::max();
        timer_->setFireDate(timerDate_);
        socketAction(CURL_SOCKET_TIMEOUT, 0);
    }
    // True even when nothing was ready before the wait ended.
    return true;
}

}  // namespace platform::cfnetwork
