#include "vesk/mac/MacThreadPool.h"

#include <pthread.h>
#include <sched.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/function.hpp>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/OwnThreadMark.h"

namespace vesk {

namespace {

// A worker waits for the network and then works briefly, so it runs as batch work: woken at the
// end of its request it does not preempt the thread that woke it (a network thread in the middle
// of its turn) but runs after it, instead of the two trading the processor at every wake-up
// (StreamStackBench's SmallRequests/session/16 case shows it pays). The nice value is kept, and
// threads a worker starts (a session's network threads) inherit the policy; a worker started by a
// thread of another policy (a real-time one) keeps that policy.
void runAsBatchWork() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
    param.sched_priority = 0;
    // Refused (a sandbox that filters it): the worker runs as any thread.
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

}  // namespace

MacThreadPool::MacThreadPool(const boost::function<void()>& workerFunction,
                             const boost::function<void()>& timerFunction, std::chrono::milliseconds timerInterval,
                             const void* owner)
    : workerFunction_(std::make_shared<const boost::function<void()>>(workerFunction)),
      timerFunction_(timerFunction),
      timerInterval_(timerInterval),
      owner_(owner),
      state_(std::make_shared<State>()) {}

MacThreadPool::~MacThreadPool() {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->stopping = true;
        state_->stoppingMirror = true;
    }
    state_->timerWakeUp.notify_all();
    state_->runWaiting.notify_all();
    if (timerThread_.joinable()) {
        if (timerThread_.get_id() == self) {
            timerThread_.detach();
        } else {
            timerThread_.join();
        }
    }
    // Workers may still be added while the last ones end; wait until none is left.
    for (;;) {
        std::map<std::thread::id, std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            workers.swap(state_->workers);
            state_->ended.clear();
        }
        if (workers.empty()) {
            break;
        }
        for (auto& [id, thread] : workers) {
            if (id == self) {
                // Destroyed from inside one of our own workers: joining would wait for ourselves.
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
}

void MacThreadPool::addWorker() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    reapEndedLocked();
    if (state_->idle > state_->unclaimedRuns) {
        ++state_->unclaimedRuns;
        state_->unclaimedRunsMirror = state_->unclaimedRuns;
        // A thread not parked (waiting awake, or on its way to park, when it looks again) takes
        // the run by itself; a parked one must be woken (after the lock is free, so that it does
        // not wake only to wait for it).
        const size_t notParked = state_->idle - state_->sleeping;
        const bool wake = notParked < state_->unclaimedRuns;
        lock.unlock();
        if (wake) state_->runWaiting.notify_one();
        return;
    }
    std::thread worker = OwnThreadMark::startThread(owner_, [state = state_, function = workerFunction_] {
        runWorker(state, function);
    });
    const std::thread::id id = worker.get_id();
    state_->workers.emplace(id, std::move(worker));
    if (!timerThread_.joinable() && !state_->stopping && timerFunction_) {
        timerThread_ =
            OwnThreadMark::startThread(owner_, [state = state_, function = timerFunction_, interval = timerInterval_] {
                runTimer(state, function, interval);
            });
    }
}

void MacThreadPool::wakeWorkers() {}

size_t MacThreadPool::idleThreadCountForTest() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->idle - state_->unclaimedRuns;
}

size_t MacThreadPool::sleepingThreadCountForTest() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->sleeping;
}

void MacThreadPool::runWorker(const std::shared_ptr<State>& state,
                              const std::shared_ptr<const boost::function<void()>>& workerFunction) {
    runAsBatchWork();
    for (;;) {
        runWorkerFunctionOnce(*workerFunction);
        std::unique_lock<std::mutex> lock(state->mutex);
        ++state->idle;
        // One thread waiting awake catches a client's next run; more would only burn CPU.
        // SchedulerBench's SubmitToStart and NoOpTransfers cases show the wait pays.
        if (state->unclaimedRuns == 0 && !state->stopping && state->awake == 0 && awakeWaitWanted(*state)) {
            ++state->awake;
            lock.unlock();
            waitAwake(*state);
            lock.lock();
            --state->awake;
            state->awakeWaitPays = state->unclaimedRuns > 0;
        }
        ++state->sleeping;
        // A run handed over is taken even while the pool stops: every addWorker is one run.
        state->runWaiting.wait_for(lock, kIdleLinger, [&state] { return state->unclaimedRuns > 0 || state->stopping; });
        --state->sleeping;
        --state->idle;
        if (state->unclaimedRuns > 0) {
            --state->unclaimedRuns;
            state->unclaimedRunsMirror = state->unclaimedRuns;
            continue;
        }
        // The table entry was made before this lock could be taken (addWorker holds it meanwhile).
        state->ended.push_back(std::this_thread::get_id());
        return;
    }
}

bool MacThreadPool::awakeWaitWanted(State& state) {
    if (state.awakeWaitPays) return true;
    if (++state.awakeWaitSkipped < kAwakeProbeEvery) return false;
    state.awakeWaitSkipped = 0;
    return true;
}

void MacThreadPool::waitAwake(const State& state) {
    const auto until = std::chrono::steady_clock::now() + kAwakeWait;
    for (unsigned spins = 1;; ++spins) {
        if (state.unclaimedRunsMirror.load(std::memory_order_relaxed) > 0 ||
            state.stoppingMirror.load(std::memory_order_relaxed)) {
            return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spins % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
    }
}

void MacThreadPool::runWorkerFunctionOnce(const boost::function<void()>& workerFunction) {
    try {
        workerFunction();
    } catch (...) {
        // Of an exception but the platform's own only that one ended the worker is logged (an
        // empty worker function too).
        if (std::optional<std::string> description = MacVESKUtils::describeHandledException()) {
            VESK_LOG_ERROR("Worker Callback Exiting with Exception: %s", description->c_str());
        } else {
            VESK_LOG_ERROR("Worker Callback Exiting with unknown exception");
        }
    }
}

void MacThreadPool::runTimer(const std::shared_ptr<State>& state, const boost::function<void()>& timerFunction,
                             std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (!state->stopping) {
        if (state->timerWakeUp.wait_for(lock, interval, [&state] { return state->stopping; })) {
            break;
        }
        lock.unlock();
        try {
            timerFunction();
        } catch (...) {
            VESK_LOG_ERROR("Worker pool timer callback ended with an exception");
        }
        lock.lock();
    }
}

void MacThreadPool::reapEndedLocked() {
    for (const std::thread::id id : state_->ended) {
        auto found = state_->workers.find(id);
        if (found != state_->workers.end()) {
            // Its function has returned; joining only waits for the thread to exit.
            found->second.join();
            state_->workers.erase(found);
        }
    }
    state_->ended.clear();
}

}  // namespace vesk
