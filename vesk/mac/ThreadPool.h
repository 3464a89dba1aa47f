#pragma once

namespace vesk {

// The threads the scheduler runs its workers on. The pool decides nothing: each `addWorker`
// starts exactly one concurrent run of the scheduler's worker function, and the scheduler alone
// decides how many run and when one ends.
class ThreadPool {
public:
    virtual ~ThreadPool() = default;

    // Starts one more run of the worker function and returns at once.
    virtual void addWorker() = 0;
    // Called after work was queued; no worker sleeps inside this pool, so it may do nothing.
    virtual void wakeWorkers() = 0;
};

}  // namespace vesk
