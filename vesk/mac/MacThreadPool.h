#pragma once

#include <atomic>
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

// The worker pool on plain threads: each `addWorker` is one run of the worker function, plus a
// timer thread that calls the timer function about once a second while the pool exists.
// A thread whose run has ended stays idle for a while and takes the next `addWorker`, as the
// platform's operation queues keep their threads: the scheduler lets a worker go whenever its
// queues are empty for a moment, and a thread (with the connections its requests keep) made anew
// for every request costs more than the request itself on a fast network. For the first moments
// one idle thread waits awake, so that a client that starts its next request as soon as the last
// one ended hands the run over without either thread sleeping in the kernel; then it parks. That
// wait is kept only while it pays: once one misses, the next ones are skipped but for a probe now
// and then, so that a client slower than the wait does not pay for a spin on every request.
//
// Threads: every thread of the pool is started through OwnThreadMark::startThread and carries the
//   mark of the pool's owner (the engine) for its whole life, also between runs.
//   `addWorker` and `wakeWorkers` from any thread (the scheduler calls them from client
//   threads, workers and the timer thread); workers on their own threads, under the batch
//   scheduling policy (SCHED_BATCH) when the thread that started them had the normal one; the
//   destructor on the thread that destroys the scheduler, possibly one of this pool's own workers.
// Locks: `state_->mutex` guards the thread table, the list of ended workers, the idle, sleeping and
//   claimed counts, the record of whether the awake wait pays and the stop flag; no callback runs
//   under it. Their atomic mirrors are only read, by threads waiting awake.
// Callbacks: the worker and timer functions run with no lock of the pool held.
// Lifetime: owned by the scheduler. Each worker holds the shared state and its own copy of the
//   worker function, so a worker that outlives the pool (it destroyed the pool itself and was
//   detached) touches nothing of the pool. The destructor waits for every other worker.
class MacThreadPool : public ThreadPool {
public:
    explicit MacThreadPool(const boost::function<void()>& workerFunction,
                           const boost::function<void()>& timerFunction = boost::function<void()>(),
                           std::chrono::milliseconds timerInterval = std::chrono::seconds(1),
                           const void* owner = nullptr);
    ~MacThreadPool() override;
    MacThreadPool(const MacThreadPool&) = delete;
    MacThreadPool& operator=(const MacThreadPool&) = delete;

    void addWorker() override;
    void wakeWorkers() override;

    // Threads whose run has ended and that wait for the next one.
    size_t idleThreadCountForTest() const;
    // Idle threads parked in the kernel (past their awake wait, or without one).
    size_t sleepingThreadCountForTest() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable timerWakeUp;
        std::condition_variable runWaiting;
        bool stopping = false;
        // Threads waiting for another run (awake or parked), those of them parked, and runs handed
        // to them that none has taken yet.
        size_t idle = 0;
        size_t sleeping = 0;
        // Idle threads in their awake wait (at most one).
        size_t awake = 0;
        // Whether the last awake wait caught a run, and the idle turns that skipped it since: a
        // wait that keeps missing (a client slower than the wait, or a machine short of processors,
        // where the spinning thread takes time from the ones that would hand it work) is skipped
        // but for every kAwakeProbeEvery-th turn, which looks again whether it would pay.
        bool awakeWaitPays = true;
        unsigned awakeWaitSkipped = 0;
        size_t unclaimedRuns = 0;
        // Written with the fields above, under the mutex; read without it while waiting awake.
        std::atomic<size_t> unclaimedRunsMirror{0};
        std::atomic<bool> stoppingMirror{false};
        std::map<std::thread::id, std::thread> workers;
        // Workers whose function has returned, joined (reaped) on the next `addWorker`.
        std::vector<std::thread::id> ended;
    };

    // How long a thread whose run ended waits for the next one before it exits, and how much of
    // that it waits awake before it parks.
    static constexpr std::chrono::seconds kIdleLinger{5};
    static constexpr std::chrono::microseconds kAwakeWait{50};
    static constexpr unsigned kAwakeProbeEvery = 8;

    static void runWorker(const std::shared_ptr<State>& state,
                          const std::shared_ptr<const boost::function<void()>>& workerFunction);
    static void runWorkerFunctionOnce(const boost::function<void()>& workerFunction);
    // Whether a thread that just went idle waits awake first (called with `state->mutex` held).
    static bool awakeWaitWanted(State& state);
    // Waits awake, for at most kAwakeWait, until a run is handed out or the pool stops.
    static void waitAwake(const State& state);
    static void runTimer(const std::shared_ptr<State>& state, const boost::function<void()>& timerFunction,
                         std::chrono::milliseconds interval);
    // Joins the workers that have ended; called with `state_->mutex` held.
    void reapEndedLocked();

    const std::shared_ptr<const boost::function<void()>> workerFunction_;
    const boost::function<void()> timerFunction_;
    const std::chrono::milliseconds timerInterval_;
    // Every thread of the pool runs inside its mark (OwnThreadMark).
    const void* const owner_;
    const std::shared_ptr<State> state_;
    // Started with the first worker.
    std::thread timerThread_;
};

}  // namespace vesk
