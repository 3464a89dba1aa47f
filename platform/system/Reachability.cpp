/*
 * Each started monitor gets one detached watcher thread. The thread probes the host by name lookup
 * and TCP connect, then sleeps on a condition variable for the interval or until a check is
 * requested. It posts every change of state to the main run loop. The shared Watch carries the
 * stop and check flags; the monitor holds it as watch_, and a process-wide list holds it weakly
 * for checkAllNow. On the main thread, deliver compares the posted Watch with watch_, and this is
 * how stopping or restarting drops changes already in flight.
 */
#include "platform/system/Reachability.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/Journal.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"

namespace platform {

// What a watcher thread and the main thread share. The thread holds it for as long as it runs.
struct Reachability::Watch {
    Watch(std::string host, uint16_t port, std::weak_ptr<Reachability> owner)
        : host(std::move(host)), port(port), owner(std::move(owner)) {}

    const std::string host;
    const uint16_t port;
    // The monitor to deliver to; locked only on the main thread.
    const std::weak_ptr<Reachability> owner;

    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;         // guarded by mutex
    bool checkRequested = false;  // guarded by mutex
};

namespace {

constexpr Reachability::Duration kDefaultInterval = std::chrono::seconds(5);
constexpr Reachability::Duration kConnectTimeout = std::chrono::seconds(3);

// Milliseconds, where 0 means no override. Atomic because watcher threads read it while a test may
// set it.
std::atomic<int64_t> gIntervalOverrideMs{0};

// $VXSTANDIN_REACHABILITY_INTERVAL: seconds, a finite number from 0.01 to 3600; anything else is
// ignored.
Reachability::Duration environmentInterval() {
    // Read once, on first use, and kept for the process: later changes to the variable are not
    // seen.
    static const Reachability::Duration interval = [] {
        const char* text = std::getenv("VXSTANDIN_REACHABILITY_INTERVAL");
        if (text == nullptr || *text == '\0') {
            return kDefaultInterval;
        }
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        if (end == text || *end != '\0' || !std::isfinite(seconds) || seconds < 0.01 || seconds > 3600) {
            return kDefaultInterval;
        }
        // Truncated to whole milliseconds: 0.0155 seconds becomes 15 ms.
        return Reachability::Duration(static_cast<int64_t>(seconds * 1000));
    }();
    return interval;
}

Reachability::Duration checkInterval() {
    const int64_t overrideMs = gIntervalOverrideMs.load();
    return overrideMs > 0 ? Reachability::Duration(overrideMs) : environmentInterval();
}

// Guards Reachability::running(); taken alone.
std::mutex& runningMutex() {
    static auto* m = new std::mutex;
    return *m;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Whether a TCP connection to `address` is accepted within `timeout`.
bool connects(const addrinfo& address, Reachability::Duration timeout) {
    // Non-blocking, so connect returns at once with EINPROGRESS and poll can bound the wait.
    FileDescriptor fd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                               address.ai_protocol));
    if (fd.get() < 0) {
        return false;
    }
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) {
        return true;
    }
    if (errno != EINPROGRESS) {
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // The time left is recomputed on each round, so a poll interrupted by a signal resumes
        // with the remainder, not the full timeout.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd.get(), POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        // Writable means the attempt has finished; SO_ERROR tells whether it was accepted or
        // refused.
        return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
}

}  // namespace

std::vector<std::weak_ptr<Reachability::Watch>>& Reachability::running() {
    static auto* list = new std::vector<std::weak_ptr<Watch>>;
    return *list;
}

Reachability::Reachability(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

std::shared_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& host, uint16_t port) {
    return std::make_shared<Reachability>(host, port);
}

Reachability::~Reachability() { stopNotifier(); }

bool Reachability::startNotifier() {
    if (host_.empty()) {
        return false;
    }
    if (watch_) {
        return true;
    }
    // The Watch holds the monitor only weakly, so the thread never keeps the monitor alive.
    auto watch = std::make_shared<Watch>(host_, port_, weak_from_this());
    {
        std::lock_guard<std::mutex> guard(runningMutex());
        auto& list = running();
        // Expired entries are pruned on each start, so the list does not grow with watchers that
        // have already ended.
        list.erase(std::remove_if(list.begin(), list.end(), [](const auto& w) { return w.expired(); }), list.end());
        list.push_back(watch);
    }
    watch_ = watch;
    // The lambda copies the shared_ptr, which keeps the Watch alive after the monitor drops it.
    std::thread([watch] { watchLoop(watch); }).detach();
    return true;
}

void Reachability::stopNotifier() {
    // Clearing watch_ first makes deliver drop any change this watcher has already posted.
    std::shared_ptr<Watch> watch = std::move(watch_);
    watch_.reset();
    if (!watch) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(watch->mutex);
        watch->stopped = true;
    }
    // Wakes the thread from its interval wait. A probe in progress runs to its end, and the stop
    // is seen right after it.
    watch->wake.notify_all();
}

void Reachability::requestCheck(const std::shared_ptr<Watch>& watch) {
    {
        std::lock_guard<std::mutex> guard(watch->mutex);
        watch->checkRequested = true;
    }
    watch->wake.notify_all();
}

void Reachability::checkNow() {
    if (watch_) {
        requestCheck(watch_);
    }
}

void Reachability::checkAllNow() {
    std::vector<std::shared_ptr<Watch>> watches;
    {
        std::lock_guard<std::mutex> guard(runningMutex());
        for (const auto& w : running()) {
            // Shared pointers are taken under the list lock and the flags are set after it is
            // released, so the list mutex is never held together with a watcher's.
            if (auto watch = w.lock()) {
                watches.push_back(std::move(watch));
            }
        }
    }
    for (const auto& watch : watches) {
        requestCheck(watch);
    }
}

void Reachability::setCheckIntervalForTest(Duration interval) {
    gIntervalOverrideMs.store(interval.count() > 0 ? interval.count() : 0);
}

bool Reachability::probe(const std::string& host, uint16_t port, Duration timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (host.empty() || ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) {
        return false;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
    if (port == 0) {
        return true;
    }
    // Addresses are tried in getaddrinfo's order, each with the full timeout. With the 3-second
    // limit, a host with three silent addresses can take 9 seconds.
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
        if (connects(*a, timeout)) {
            return true;
        }
    }
    return false;
}

void Reachability::watchLoop(const std::shared_ptr<Watch>& watch) {
    // The last state found; the first check is a change from "unknown". Watcher thread only.
    std::optional<bool> last;
    while (true) {
        // The stop flag is checked only after the probe, so a watcher stopped during a probe never
        // posts that probe's result.
        const bool reachable = probe(watch->host, watch->port, kConnectTimeout);
        {
            std::lock_guard<std::mutex> guard(watch->mutex);
            if (watch->stopped) {
                return;
            }
        }
        // Only changes are posted; an unchanged result is dropped here on the watcher thread.
        if (!last || *last != reachable) {
            last = reachable;
            // Runs on the main thread, where owner is locked, so a monitor that has already been
            // destroyed receives nothing.
            RunLoop::main().perform([watch, reachable] {
                if (std::shared_ptr<Reachability> monitor = watch->owner.lock()) {
                    monitor->deliver(watch, reachable);
                }
            });
        }
        std::unique_lock<std::mutex> lock(watch->mutex);
        // The predicate lets a request or stop made before the wait skip it; a timeout with
        // neither set starts the next probe.
        watch->wake.wait_for(lock, checkInterval(), [&] { return watch->stopped || watch->checkRequested; });
        if (watch->stopped) {
            return;
        }
        // Cleared under the lock. A request made while the next probe runs stays set, and the wait
        // after that probe returns at once.
        watch->checkRequested = false;
    }
}

void Reachability::deliver(const std::shared_ptr<Watch>& watch, bool reachable) {
    // A change of a watcher that was stopped (or replaced) since it was found is no longer news.
    if (watch_ != watch) {
        return;
    }
    reachable_ = reachable;
    Journal::record("reachability", {host_, std::to_string(port_), reachable ? "reachable" : "unreachable"});
    NotificationCenter::defaultCenter().post(kRReachabilityChangedNotification, this);
}

}  // namespace platform
