#include "platform/cfnetwork/StreamClient.h"

#include <algorithm>

namespace platform::cfnetwork {

StreamClient::StreamClient(std::function<void()> perform) : source_(RunLoopSource::create(std::move(perform))) {}

StreamClient::~StreamClient() { invalidate(); }

bool StreamClient::setClient(unsigned events, Callback callback) {
    if (callback) {
        events_ = events;
        callback_ = std::make_shared<Callback>(std::move(callback));
    } else {
        events_ = 0;
        callback_.reset();
    }
    return true;
}

void StreamClient::schedule(RunLoop& loop, const std::string& mode) {
    auto ref = loop.ref();
    auto same = [&](const auto& s) { return s.first == ref && s.second == mode; };
    if (std::find_if(schedules_.begin(), schedules_.end(), same) != schedules_.end()) return;
    schedules_.emplace_back(ref, mode);
    loop.addSource(source_, mode);
}

void StreamClient::unschedule(RunLoop& loop, const std::string& mode) {
    auto ref = loop.ref();
    auto same = [&](const auto& s) { return s.first == ref && s.second == mode; };
    auto it = std::find_if(schedules_.begin(), schedules_.end(), same);
    if (it == schedules_.end()) return;
    schedules_.erase(it);
    loop.removeSource(source_, mode);
}

void StreamClient::signal() { source_->signal(); }

void StreamClient::notify(StreamEvent event) {
    // A copy keeps the callback alive if the client replaces or removes it while it runs.
    auto callback = callback_;
    if (callback && (events_ & event) != 0) (*callback)(event);
}

void StreamClient::invalidate() {
    for (auto& [loop, mode] : schedules_) loop->removeSource(source_, mode);
    schedules_.clear();
    source_->invalidate();
    callback_.reset();
    events_ = 0;
}

}  // namespace platform::cfnetwork
