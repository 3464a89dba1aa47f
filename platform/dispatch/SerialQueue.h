#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/dispatch/StartThread.h"

namespace platform::dispatch {

// A serial queue: blocks run one at a time, in the order they were added, on one thread of the
// queue's own (started with the first block that has to wait) or, through runHereOrAsync(), on the
// thread that adds a block to a quiet queue. It stands in for the platform's serial dispatch and
// operation queues, such as the one a URL session delivers all its callbacks on, which promise an
// order and one block at a time, not a thread.
//
// A block that throws is dropped with a line in the platform's log; the queue goes on with the
// next one.
//
// Threads: async(), runHereOrAsync() and isCurrentThread() from any thread, also from a block of
//   the queue (runHereOrAsync() then only adds the block); stopAndDrain() from any thread.
// Locks: one mutex guards the FIFO, the stop flag and who runs a block; it is never held while a
//   block runs.
// Lifetime: the destructor runs stopAndDrain(). What the thread uses lives in a state of its own,
//   so a queue stopped (or destroyed) from one of its own blocks lets the thread finish that block
//   and end by itself.
class SerialQueue {
public:
    // The queue's thread is started by `startThread` (a plain thread when it is empty).
    explicit SerialQueue(std::string label, StartThread startThread = {});
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Adds a block; false (the block is dropped) once the queue was stopped.
    bool async(std::function<void()> block);
    // Adds a block as async() does, except that on a quiet queue (no block waiting or running) the
    // block runs on the calling thread before this returns: one thread fewer to wake for a caller
    // that hands blocks over often and one at a time. Blocks that others add while it runs wait
    // for it and run next on the caller too (for a few rounds; what is left after them runs on the
    // queue's thread).
    // Only for a caller that holds no lock a block may take, and whose own work can wait while the
    // blocks run.
    bool runHereOrAsync(std::function<void()> block);
    // True inside one of its blocks (on the queue's thread, or on a caller running one).
    bool isCurrentThread() const;
    // Runs every block added before the stop (waiting for one that a caller runs), then ends the
    // thread; blocks added afterwards are dropped. From a block of the queue it only stops the
    // queue: the thread ends once that block and those before the stop have run.
    void stopAndDrain();
    const std::string& label() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);
    static void runBlock(State& state, std::function<void()>& block);
    // Under the state's mutex: queues the block for the queue's thread (started with the first
    // such block); true when the thread waits and has to be woken for it.
    bool addLocked(std::function<void()> block);

    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
