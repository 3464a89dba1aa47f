#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/SerialQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/RunLoop.h"
#include "platform/urlsession/SessionConfiguration.h"
#include "platform/urlsession/SessionDelegate.h"
#include "platform/urlsession/URLRequest.h"
#include "platform/urlsession/URLSessionTask.h"

namespace platform::cfnetwork {
class CurlMultiDriver;
class HttpMessage;
}  // namespace platform::cfnetwork

namespace platform::urlsession {

class BodyStreamPump;

// A URL session: tasks carried over HTTP/1.1 by libcurl multi handles on the session's own network
// threads, with the connections to a server kept for the next task to it (at most
// httpMaximumConnectionsPerHost at once to one host, shared out between the network threads), and
// every event delivered to the session's delegate on one serial delegate queue. The exchange itself
// (redirect rules, certificate checks, framing, errors) is the stream stack's CurlHttpExchange; the
// session adds the threads, the task time-outs and the URL-loading errors. A gzip-, deflate- or
// br-coded body reaches the delegate decoded (the response head keeps naming the coding), as the
// platform's URL loading delivers it; a body that cannot be decoded ends its task with
// kCannotDecodeContentData. While the delegate is behind, at most one decoded piece
// (ContentDecoder::kOutputBlock) waits besides the data already queued for the delegate
// (URLSessionTask's high water mark, 1 MiB).
//
// A task fails with NSURLErrorTimedOut when no data came or went for its time-out (its request's
// timeoutInterval, else the configuration's timeoutIntervalForRequest; 0 is none), measured from
// its start and from each event since; bytes held back because the delegate is behind do not count
// as silence.
//
// Threads:
// - the network threads (N; one unless the configuration's networkThreadCount, or its per-host
//   limit, asks for more) run libcurl, start, cancel and time out tasks. A task belongs to one of
//   them from its resume() or cancel() on: the one with the fewest unfinished tasks, the first of
//   them on a tie, so that tasks one after another keep to one thread and its connections. Each is
//   started when its first task comes; what other threads ask of it goes through its command
//   queue; what it learns for the delegate it hands to D once per turn, in the order it happened;
// - the delegate queue (D) runs every delegate callback, one at a time, in order: a task's events
//   in the order they happened, the session's end after every task's. A network thread that finds
//   D quiet at the end of its turn runs that turn's block itself (and reads nothing meanwhile: that
//   time counts as no task's silence); D's own thread runs what comes while a block runs;
// - a streamed body is read on a thread of its own per task (BodyStreamPump), so that reading it
//   never stalls N.
// Every thread the session starts is started by its configuration's startThread, so that its owner
// may mark the threads that run its code.
// Task making, resume(), cancel() and invalidateAndCancel() may be called from any thread.
// Locks: mutex_ guards the task registry, the command queues, the tasks' network threads and the
//   life-cycle flags; it is never held while libcurl, a delegate callback or a body read runs. A
//   task's own locks come after it.
// Lifetime: held by its owner; delegate-queue blocks hold it too, so it is never destroyed while a
//   callback is pending. When a network thread that ran a block itself lets go of the last hold,
//   another thread destroys it (a network thread cannot wait for itself to stop). It holds the
//   delegate until invalidated.
//   invalidateAndCancel() cancels every task, delivers their completions and
//   didBecomeInvalidWithError, stops the threads and drops the delegate (from N or D it cannot
//   wait for itself: there the threads stop when the session is destroyed).
class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    static std::shared_ptr<URLSession> sessionWithConfiguration(SessionConfiguration configuration,
                                                                std::shared_ptr<SessionDelegate> delegate);
    ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // A suspended task for the request (its body, if any, sent whole).
    std::shared_ptr<URLSessionTask> dataTaskWithRequest(URLRequest request);
    // A suspended task whose body is read from the request's body stream as it goes out.
    std::shared_ptr<URLSessionTask> uploadTaskWithStreamedRequest(URLRequest request);

    const SessionConfiguration& configuration() const { return configuration_; }
    // The network threads the session has (each starts with its first task): the configuration's
    // count, or the one chosen for the processors the creating thread may run on.
    size_t networkThreadCount() const { return lanes_.size(); }
    void invalidateAndCancel();
    bool isInvalidated() const;
    // The clock that the network threads started after this call time their tasks by (nullptr:
    // the steady clock), so that a test can measure a time-out on a clock of its own.
    void setClockForTest(std::shared_ptr<RunLoopClock> clock);

private:
    friend class URLSessionTask;
    using TaskPtr = std::shared_ptr<URLSessionTask>;

    // One event for the delegate. The events of every request (its response, its data, its
    // completion) are carried as they are; the rare ones as a callback. (A callback that holds a
    // task and what it learnt outgrows a std::function's own room: an allocation more for each.)
    struct Delivery {
        enum class Kind { Response, Data, Completion, Callback };
        Kind kind = Kind::Callback;
        TaskPtr task;
        std::shared_ptr<const HTTPURLResponse> response;  // Response
        std::string data;                                 // Data
        std::optional<Error> error;                       // Completion
        std::function<void(SessionDelegate&)> callback;   // Callback
    };

    // A command for a network thread. A task's start, cancel and resumed receiving, which every
    // request or every paused body sends, are carried as they are; the rare ones as a block. (A
    // block that holds a task outgrows a std::function's own room: a heap block made on the
    // sending thread and freed on the network thread, for each.)
    struct Command {
        enum class Kind { Start, Cancel, ResumeReceiving, Block };
        Kind kind = Kind::Block;
        TaskPtr task;                 // Start, Cancel, ResumeReceiving
        std::function<void()> block;  // Block
    };

    // One network thread and what belongs to it.
    struct Lane {
        explicit Lane(size_t index) : index(index) {}
        const size_t index;
        std::shared_ptr<RunLoopSource> commandSource;
        // Signalled on its thread when the first callback of a turn is collected; performed at the
        // thread's next pass.
        std::shared_ptr<RunLoopSource> deliverySource;
        long maxHostConnections = 0;

        // Guarded by the session's mutex_.
        std::vector<Command> commands;
        bool started = false;
        std::thread thread;
        std::thread::id threadId;
        size_t unfinished = 0;  // tasks given to it whose completion it has not yet collected

        // Its thread only.
        std::vector<Command> spareCommands;  // empty; swapped with commands to run them
        std::shared_ptr<RunLoop> loop;
        std::shared_ptr<cfnetwork::CurlMultiDriver> driver;
        std::shared_ptr<RunLoopTimer> idleTimer;
        std::vector<TaskPtr> running;
        std::vector<Delivery> outbox;  // collected for D, in order
        bool stopping = false;
    };

    URLSession(SessionConfiguration configuration, std::shared_ptr<SessionDelegate> delegate);
    // The deleter of the session's shared pointers.
    static void destroy(URLSession* session);
    TaskPtr makeTask(URLRequest request, bool streamed);

    // Any thread.
    void resumeTask(const TaskPtr& task);
    void cancelTask(const TaskPtr& task);
    // The task's network thread, given it now when it has none.
    Lane& laneForLocked(URLSessionTask& task);
    // N: the network thread the task was given (it has one by the time N sees it).
    Lane& laneOf(const URLSessionTask& task) const { return *lanes_[task.lane_]; }
    // Queues `command` for the task's network thread (given it now when it has none, started when
    // needed) and wakes that thread; nothing once N stopped.
    void postToTaskLane(URLSessionTask& task, Command command);
    // The same for a lane, under mutex_, without the wake-up (the caller signals the lane's command
    // source once it let go of the mutex); false once N stopped.
    bool queueLocked(Lane& lane, Command command);
    bool queueLocked(Lane& lane, std::function<void()> block);
    bool isNetworkThreadLocked() const;
    // N: queues an event for D (a rare one as a callback). The events of one turn of a lane go to
    // D together, as one block that holds the session and the delegate (one hand-over and one
    // wake-up of D for all the events a turn learnt, instead of one for each).
    void deliver(Lane& lane, Delivery delivery);
    void deliver(Lane& lane, std::function<void(SessionDelegate&)> callback);
    // D: tells the delegate one event.
    void perform(SessionDelegate& delegate, Delivery& delivery);
    // N: hands what deliver() collected to D (running it here when D is quiet).
    void flushDeliveries(Lane& lane);
    void stopThreads();
    void reapBodyReadersLocked(bool all, std::vector<std::thread>& joinable);

    // N.
    void networkMain(Lane& lane);
    void runCommands(Lane& lane);
    void startOnNetwork(const TaskPtr& task);
    void cancelOnNetwork(const TaskPtr& task, const Error& error);
    // N, as one lane's part of invalidateAndCancel(): cancels the lane's tasks and, when it is the
    // last lane to do so, tells the delegate the session is invalid.
    void invalidateOnNetwork(Lane& lane, const std::vector<TaskPtr>& tasks);
    // The task ended (from its exchange or our own decision): its completion goes to D.
    void completeOnNetwork(const TaskPtr& task, const std::optional<Error>& error);
    // What a task's exchange learnt, handed on to D.
    void receivedResponse(const TaskPtr& task, std::shared_ptr<const HTTPURLResponse> response);
    void receivedData(const TaskPtr& task, const char* data, size_t length);
    void redirecting(const TaskPtr& task, int status, const std::string& url);
    void sentBody(const TaskPtr& task, int64_t count);
    void noteActivity(URLSessionTask& task);
    void armIdleTimer(Lane& lane);
    void onIdleTimer(Lane& lane);
    void startBodyReader(const std::shared_ptr<BodyStreamPump>& pump);

    const SessionConfiguration configuration_;
    std::atomic<uint64_t> nextIdentifier_{1};
    dispatch::SerialQueue delegateQueue_;
    // Fixed at construction.
    std::vector<std::unique_ptr<Lane>> lanes_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<RunLoopClock> clockForTest_;        // guarded by mutex_
    std::shared_ptr<SessionDelegate> delegate_;         // guarded by mutex_; dropped once invalid
    std::map<uint64_t, TaskPtr> tasks_;                 // guarded by mutex_: until completion delivered
    bool networkEnded_ = false;                         // guarded by mutex_
    bool invalidated_ = false;                          // guarded by mutex_
    bool invalidationDelivered_ = false;                // guarded by mutex_
    std::list<std::thread> bodyReaders_;                // guarded by mutex_
    std::vector<std::thread::id> finishedBodyReaders_;  // guarded by mutex_
    // N: the lanes yet to cancel their tasks for invalidateAndCancel().
    std::atomic<size_t> lanesInvalidating_{0};
};

}  // namespace platform::urlsession
