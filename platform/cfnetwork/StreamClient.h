#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cfnetwork/StreamEvent.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"

namespace platform::cfnetwork {

// The part every stream shares: the client callback, the run loops and modes the stream is
// scheduled in, and the run-loop source through which events reach the client. Any thread may
// signal(); the stream's `perform` (given at construction) then runs on the scheduled loop and
// decides which events are due, delivering each through notify().
//
// Threads: setClient, schedule, unschedule, notify and invalidate belong to the stream's owning
//   thread (the one whose run loop it is scheduled on); signal() may come from any thread.
// Locks: none of its own beyond the source's; notify() calls the client with no lock held.
// Lifetime: owned by its stream; invalidate() (on close) removes the source from every loop, so
//   no event is delivered after the stream closed.
class StreamClient {
public:
    using Callback = std::function<void(StreamEvent)>;

    explicit StreamClient(std::function<void()> perform);
    ~StreamClient();
    StreamClient(const StreamClient&) = delete;
    StreamClient& operator=(const StreamClient&) = delete;

    // `events` is a mask of StreamEvent bits; an empty callback removes the client.
    bool setClient(unsigned events, Callback callback);
    void schedule(RunLoop& loop, const std::string& mode);
    void unschedule(RunLoop& loop, const std::string& mode);
    bool isScheduled() const { return !schedules_.empty(); }

    void signal();
    // The source itself, for a thread that must signal the stream and may outlive it: signalling
    // an invalidated source does nothing.
    std::shared_ptr<RunLoopSource> source() const { return source_; }
    // Calls the client for `event` when it asked for it. Runs on the loop's thread.
    void notify(StreamEvent event);
    // Whether the client asked for `event`.
    bool wants(StreamEvent event) const { return callback_ && (events_ & event) != 0; }
    void invalidate();

private:
    std::shared_ptr<RunLoopSource> source_;
    unsigned events_ = 0;
    std::shared_ptr<Callback> callback_;
    std::vector<std::pair<std::shared_ptr<RunLoop>, std::string>> schedules_;
};

}  // namespace platform::cfnetwork
