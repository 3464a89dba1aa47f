#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/function.hpp>

#include "vesk/mac/ThreadPool.h"

namespace vesk {

// The worker pool on plain threads: one thread per `addWorker`, running the worker function once,
// plus a timer thread that calls the timer function about once a second while the pool exists.
//
// Threads: `addWorker` and `wakeWorkers` from any thread (the scheduler calls them from client
//   threads, workers and the timer thread); workers on their own threads; the destructor on the
//   thread that destroys the scheduler, possibly one of this pool's own workers.
// Locks: `state_->mutex` guards the thread table, the list of ended workers and the stop flag; no
//   callback runs under it.
// Callbacks: the worker and timer functions run with no lock of the pool held.
// Lifetime: owned by the scheduler. Each worker holds the shared state and its own copy of the
//   worker function, so a worker that outlives the pool (it destroyed the pool itself and was
//   detached) touches nothing of the pool. The destructor waits for every other worker.
class MacThreadPool : public ThreadPool {
public:
    explicit MacThreadPool(const boost::function<void()>& workerFunction,
                           const boost::function<void()>& timerFunction = boost::function<void()>(),
                           std::chrono::milliseconds timerInterval = std::chrono::seconds(1));
    ~MacThreadPool() override;
    MacThreadPool(const MacThreadPool&) = delete;
    MacThreadPool& operator=(const MacThreadPool&) = delete;

    void addWorker() override;
    void wakeWorkers() override;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable timerWakeUp;
        bool stopping = false;
        std::map<std::thread::id, std::thread> workers;
        // Workers whose function has returned, joined (reaped) on the next `addWorker`.
        std::vector<std::thread::id> ended;
    };

    static void runWorker(const std::shared_ptr<State>& state,
                          const std::shared_ptr<const boost::function<void()>>& workerFunction);
    static void runTimer(const std::shared_ptr<State>& state, const boost::function<void()>& timerFunction,
                         std::chrono::milliseconds interval);
    // Joins the workers that have ended; called with `state_->mutex` held.
    void reapEndedLocked();

    const std::shared_ptr<const boost::function<void()>> workerFunction_;
    const boost::function<void()> timerFunction_;
    const std::chrono::milliseconds timerInterval_;
    const std::shared_ptr<State> state_;
    // Started with the first worker.
    std::thread timerThread_;
};

}  // namespace vesk
