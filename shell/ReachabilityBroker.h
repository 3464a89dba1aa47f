#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/system/Reachability.h"

// Watches whether the host of a URL can be reached, through the platform's network reachability
// monitor, and reports every change to its callback with the monitor's current state.
//
// It starts watching on the main run loop's next turn after it is made: it starts the monitor's
// notifier (logging "Cannot start reachability notifier" when that fails; it then reports nothing)
// and observes kRReachabilityChangedNotification from any sender, so a change of any monitor of the
// process makes it report its own host's state.
//
// Threads: main thread only (made, notified and destroyed there).
// Locks: the broker's own lock (the platform's per-object monitor) is held while it tears down:
// stop observing, stop the notifier, release the monitor. Nothing else takes it.
// Callbacks: the callback runs on the main thread, from the notification, with no lock held.
// Lifetime: shared; the start posted to the main run loop holds a reference of its own, so a broker
// released in the turn it was made still starts and is then torn down.
class ReachabilityBroker : public std::enable_shared_from_this<ReachabilityBroker> {
public:
    using ReachableCallback = std::function<void(bool reachable)>;

    // initWithUrl:reachableCallback: the monitor is made for the URL's host and its port (the
    // scheme's well-known port when the URL names none); a URL without a host gives a monitor for
    // no host, whose notifier cannot start.
    static std::shared_ptr<ReachabilityBroker> initWithUrl(const std::string& url, ReachableCallback callback);
    ~ReachabilityBroker();
    ReachabilityBroker(const ReachabilityBroker&) = delete;
    ReachabilityBroker& operator=(const ReachabilityBroker&) = delete;

    // reachabilityChanged: the callback hears the monitor's isReachable.
    void reachabilityChanged();

    ReachabilityBroker(std::shared_ptr<platform::Reachability> reachability, ReachableCallback callback);

private:
    void start();

    std::recursive_mutex lock_;
    std::shared_ptr<platform::Reachability> _reachability;
    ReachableCallback _reachableCallback;
    platform::NotificationCenter::Token observer_ = 0;
};
