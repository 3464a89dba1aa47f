#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Posted (from the monitor that changed) on the main run loop at every change of a monitor's state.
inline constexpr const char* kRReachabilityChangedNotification = "kRReachabilityChangedNotification";

// The network reachability monitor: watches whether a host can be reached and tells the main
// thread when that changes.
//
// Linux has no system reachability service, so the monitor finds out for itself: a name lookup of
// the host and a TCP connection to its port (any address of the host that accepts counts; the
// connection is closed at once). With port 0 the name lookup alone decides. A check runs when the
// notifier starts, again every check interval (5 seconds; $VXSTANDIN_REACHABILITY_INTERVAL in
// seconds, or a test's setting), and at once when someone asks (checkNow, checkAllNow).
//
// The state starts unknown (isReachable NO); the first check's result counts as a change. Every
// change reaches the main run loop, which records the new state (journal
// "reachability\t<host>\t<port>\treachable|unreachable") and posts
// kRReachabilityChangedNotification with the monitor as sender; isReachable answers the state of
// the last change posted, so an observer always reads the state of the change it hears about.
//
// Threads: each started monitor has a watcher thread of its own that runs the checks and posts to
// the main run loop. reachabilityWithHostName, startNotifier, stopNotifier and isReachable belong
// to the main thread, and so does checkNow; checkAllNow may be called from any thread.
// Locks: one mutex per watcher guards its stop and check-now flags; a process-wide mutex guards
// the list of running watchers (taken alone, never inside a watcher's). No lock is held while a
// check runs or while posting.
// Callbacks: none; observers hear through the notification centre, on the main thread.
// Lifetime: the watcher thread owns its shared state, not the monitor; stopNotifier (also run by
// the destructor) tells it to end and returns at once, so a lookup in progress never blocks the
// main thread. Nothing is posted for a monitor after stopNotifier returned, and a change already on
// its way to the main run loop is dropped.
class Reachability : public std::enable_shared_from_this<Reachability> {
public:
    using Duration = std::chrono::milliseconds;

    // A monitor for `host` (empty: no host) and `port` (0: the name lookup alone).
    static std::shared_ptr<Reachability> reachabilityWithHostName(const std::string& host, uint16_t port);
    ~Reachability();
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    const std::string& hostName() const { return host_; }
    uint16_t port() const { return port_; }

    // Starts watching; NO for a monitor without a host, which has nothing to watch. Starting again
    // while watching changes nothing and answers YES.
    bool startNotifier();
    void stopNotifier();
    bool isReachable() const { return reachable_; }

    // Asks for a check now instead of at the end of the interval: this monitor's (main thread), or
    // every running monitor's (any thread).
    void checkNow();
    static void checkAllNow();

    // The interval between checks; zero or less goes back to the environment's or the default.
    static void setCheckIntervalForTest(Duration interval);

    // One check of `host` and `port`, on the calling thread: the name lookup, then a connection to
    // each address until one is accepted or refused for all; each attempt waits at most `timeout`.
    static bool probe(const std::string& host, uint16_t port, Duration timeout);

    Reachability(std::string host, uint16_t port);

private:
    struct Watch;
    // The watchers whose notifiers run (weakly held), for checkAllNow; guarded by a process-wide
    // mutex.
    static std::vector<std::weak_ptr<Watch>>& running();
    static void watchLoop(const std::shared_ptr<Watch>& watch);
    static void requestCheck(const std::shared_ptr<Watch>& watch);
    // On the main thread: a change the watcher found.
    void deliver(const std::shared_ptr<Watch>& watch, bool reachable);

    const std::string host_;
    const uint16_t port_;

    // Main thread only.
    std::shared_ptr<Watch> watch_;  // the running watcher, or null
    bool reachable_ = false;
};

}  // namespace platform
