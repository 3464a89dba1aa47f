/*
 * Pairs a reachability monitor with a callback: the factory parses the URL, builds the monitor and
 * posts start to the main run loop. start begins notification and observes changes, each forwarded
 * to reachabilityChanged, which asks the monitor and calls back. The destructor undoes both under
 * the lock.
 */
#include "shell/ReachabilityBroker.h"

#include <optional>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/URL.h"

ReachabilityBroker::ReachabilityBroker(std::shared_ptr<platform::Reachability> reachability, ReachableCallback callback)
    : _reachability(std::move(reachability)), _reachableCallback(std::move(callback)) {}

std::shared_ptr<ReachabilityBroker> ReachabilityBroker::initWithUrl(const std::string& url,
                                                                    ReachableCallback callback) {
    std::string host;
    uint16_t port = 0;
    if (std::optional<platform::URL> parsed = platform::URL::URLWithString(url)) {
        host = parsed->host();
        // A URL with neither an explicit port nor a known scheme port gives port 0; one that does
        // not parse also leaves the host empty.
        port = parsed->portOrSchemeDefault().value_or(0);
    }
    auto broker = std::make_shared<ReachabilityBroker>(platform::Reachability::reachabilityWithHostName(host, port),
                                                       std::move(callback));
    platform::RunLoop::main().perform([broker] { broker->start(); });
    return broker;
}

void ReachabilityBroker::start() {
    if (!_reachability->startNotifier()) {
        platform::Log::log("Cannot start reachability notifier");
    }
    // The observer holds only a weak reference, so it never keeps the broker alive, and a
    // notification after the broker is gone does nothing.
    std::weak_ptr<ReachabilityBroker> weak = weak_from_this();
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::kRReachabilityChangedNotification, nullptr, [weak](const platform::Notification&) {
            if (std::shared_ptr<ReachabilityBroker> broker = weak.lock()) {
                broker->reachabilityChanged();
            }
        });
}

void ReachabilityBroker::reachabilityChanged() {
    if (_reachableCallback) {
        _reachableCallback(_reachability->isReachable());
    }
}

ReachabilityBroker::~ReachabilityBroker() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // observer_ stays 0 until start registers, so a broker destroyed before starting removes
    // nothing.
    if (observer_ != 0) {
        platform::NotificationCenter::defaultCenter().removeObserver(observer_);
    }
    _reachability->stopNotifier();
    _reachability.reset();
}
