#pragma once

#include <memory>
#include <functional>
#include <string>
#include <thread>

namespace platform::dispatch {

// A serial queue: blocks run one at a time, in the order they were added, on one thread of the
// queue's own (started with the first block). It stands in for the platform's serial dispatch and
// operation queues, such as the one a URL session delivers all its callbacks on.
//
// A block that throws is dropped with a line in the platform's log; the queue goes on with the
// next one.
//
// Threads: async() and isCurrentThread() from any thread, also from a block of the queue;
//   stopAndDrain() from any thread.
// Locks: one mutex guards the FIFO and the stop flag; it is never held while a block runs.
// Lifetime: the destructor runs stopAndDrain(). What the thread uses lives in a state of its own,
//   so a queue stopped (or destroyed) from one of its own blocks lets the thread finish that block
//   and end by itself.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Adds a block; false (the block is dropped) once the queue was stopped.
    bool async(std::function<void()> block);
    // True on the queue's thread (inside one of its blocks).
    bool isCurrentThread() const;
    // Runs every block added before the stop, then ends the thread; blocks added afterwards are
    // dropped. On the queue's own thread it only stops the queue: the thread ends once the block
    // that called it and those before the stop have run.
    void stopAndDrain();
    const std::string& label() const;

private:
    struct State;
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace platform::dispatch
