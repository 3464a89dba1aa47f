#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/bind/bind.hpp>

#include "vesk/mac/ThreadPoolFactory.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/scheduling/WorkQueueFactory.h"

namespace vesk {

namespace {
constexpr uint32_t kAlwaysShrinkAbove = 2;

// Takes one of the scheduler's mutexes, as MutexGuard does, but a thread that finds it taken tries
// again for a moment before it sleeps in the kernel. The sections last about a microsecond, and at
// every request's end a worker and the client that starts the next request pass through them at
// the same time: a sleep and the holder's wake cost several times the section itself, most of all
// on a machine with few processors.
std::unique_lock<Mutex> takeSoon(Mutex& mutex) {
    constexpr unsigned kTries = 512;
    for (unsigned tries = 0; tries < kTries; ++tries) {
        if (mutex.try_lock()) return std::unique_lock<Mutex>(mutex, std::adopt_lock);
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return std::unique_lock<Mutex>(mutex);
}

class ShortWaitGuard {
public:
    explicit ShortWaitGuard(Mutex& mutex) : lock_(takeSoon(mutex)) {}
    // Ends the section early; the destructor then does nothing.
    void unlock() { lock_.unlock(); }

private:
    std::unique_lock<Mutex> lock_;
};

uint32_t saturatingDifference(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Called while the exception out of a unit's step is handled. Only the platform's own objects are
// described: the units let every other exception through to the worker, and its text, some
// library's, may carry a URL with its query or a credential.
void logEndedWithException(const char* step) {
    if (std::optional<std::string> description = MacVESKUtils::describeHandledException()) {
        VESK_LOG_ERROR("WorkScheduler.workerCallback %s ended with an exception: %s", step, description->c_str());
    } else {
        VESK_LOG_ERROR("WorkScheduler.workerCallback %s ended with an unknown exception", step);
    }
}
}  // namespace

WorkSchedulerImpl::WorkSchedulerImpl(std::weak_ptr<VESKStrategy> strategy, const vesk_configuration& configuration,
                                     std::weak_ptr<CallbackRegistry> callbackRegistry, const void* owner)
    : strategy(std::move(strategy)), configuration(configuration), callbackRegistry(std::move(callbackRegistry)) {
    threadPool = ThreadPoolFactory::create(boost::bind(&WorkSchedulerImpl::workerCallback, this),
                                           boost::bind(&WorkSchedulerImpl::onTimerCallback, this),
                                           configuration.minimumThreadCount, configuration.maximumThreadCount, owner);
    for (int i = 0; i < 2; ++i) {
        std::unique_ptr<WorkQueue> queue = WorkQueueFactory::createFromConfig(configuration);
        if (queue) {
            workQueues.push_back(std::move(queue));
        }
    }
}

WorkSchedulerImpl::~WorkSchedulerImpl() {
    std::vector<std::shared_ptr<WorkProvider>> paused;
    {
        ShortWaitGuard guard(stateMutex);
        shuttingDown = true;
        for (const auto& queue : workQueues) {
            queue->cancelAll();
        }
        for (const auto& [token, provider] : pausedWorkProviders) {
            paused.push_back(provider);
        }
        paused.insert(paused.end(), pauseNotices_.begin(), pauseNotices_.end());
    }
    // Paused providers may still have requests running; cancelling them quietly stops those, so the
    // wait for the workers below is not held up by them.
    for (const auto& provider : paused) {
        provider->cancel(true);
    }
    // A thread handing counted runs to the pool finishes first; any later one sees the shutdown.
    { std::lock_guard<std::mutex> barrier(handOverMutex_); }
    // Waits until every worker has left (each sees the shutdown at its next unit's end).
    threadPool.reset();
}

unsigned long WorkSchedulerImpl::addWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    unsigned long token = 0;
    {
        ShortWaitGuard guard(stateMutex);
        token = canSubmit() ? submitLocked(wp) : 0;
    }
    handOverCountedRuns();
    return token;
}

vesk_error WorkSchedulerImpl::cancel(const std::shared_ptr<WorkProvider>& wp) {
    if (!wp) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    const vesk_error result = wp->cancel(false);
    {
        ShortWaitGuard guard(stateMutex);
        if (workProviderForAsyncTokenLocked(wp->getAsyncToken()) == wp) {
            // A cancelled provider may have a final unit to hand out even when it had nothing
            // before; make sure a worker comes by.
            if (!shuttingDown) {
                ++submitGeneration_;
                adjustWorkerCountLocked(WorkerEvent::Submit, false);
            }
        } else {
            requeuePausedLocked(wp);
        }
    }
    handOverCountedRuns();
    return result;
}

vesk_error WorkSchedulerImpl::pause(const std::shared_ptr<WorkProvider>& wp, bool autoResume) {
    if (!wp) {
        return VESK_ERROR_INVALID_PARAMETERS;
    }
    if (wp->wasCancelled()) {
        return VESK_ERROR_CANCELLED;
    }
    ShortWaitGuard guard(stateMutex);
    if (wp->isFinished()) {
        // The client looked it up just before it ended, and its end has removed it (under this
        // mutex): parking it now would keep an ended transfer, and its token, for ever.
        return VESK_ERROR_NONE;
    }
    if (isParkedLocked(wp) && !wp->isPausing()) {
        // At rest in the paused map: its paused callback has been given already.
        return VESK_ERROR_NONE;
    }
    if (wp->pause(autoResume)) {
        removeWorkProviderLocked(wp);
        pausedWorkProviders[wp->getAsyncToken()] = wp;
        // With nothing running, no unit's end would give its paused callback (and a cancel that
        // came between the check above and here found nothing paused to re-queue).
        requeuePausedLocked(wp);
    }
    guard.unlock();
    handOverCountedRuns();
    return VESK_ERROR_NONE;
}

unsigned long WorkSchedulerImpl::resume(const std::shared_ptr<WorkProvider>& wp) {
    const unsigned long token = resumeProvider(wp);
    handOverCountedRuns();
    return token;
}

unsigned long WorkSchedulerImpl::resumeProvider(const std::shared_ptr<WorkProvider>& wp) {
    if (!wp) {
        return 0;
    }
    ShortWaitGuard guard(stateMutex);
    if (!canSubmit()) {
        return 0;
    }
    const bool wasPaused = isParkedLocked(wp);
    // The work count is read without the pausing mark, which holds it at nothing; a refused resume
    // puts the mark back, so that the answer and the effect agree.
    const bool wasPausing = wp->isPausing();
    const bool autoResume = wp->shouldAutoResume();
    wp->resetIsPausing();
    const auto refuse = [&] {
        if (wasPausing) {
            wp->pause(autoResume);
            // One with nothing running now (its last unit may have ended while the mark was
            // lifted, and not come to rest) hands out the unit that gives its paused callback.
            requeuePausedLocked(wp);
        }
        return 0UL;
    };
    if (wasPaused && wp->getAvailableWorkCount() == 0 && !wp->isFinished()) {
        // Units of it still run and it has nothing to start now: the queue would refuse it. It
        // stays paused as it was, and its paused callback comes when its last running unit ends.
        return refuse();
    }
    removeWorkProviderLocked(wp);
    // Its units may still be running and change its count as they end: decide on one reading.
    const uint32_t workCount = wp->getAvailableWorkCount();
    unsigned long token = 0;
    if (wp->getAsyncToken() == NOTHING_ASYNC_TOKEN) {
        token = submitLocked(wp);  // never submitted: resuming it is its first submit
    } else if (workCount != 0) {
        token = queueResumedLocked(wp, workCount);
    }
    if (token == 0 && (wasPaused || !wp->isFinished())) {
        // Refused (it has nothing to start now): it stays paused rather than being lost, and a
        // later resume or cancel still finds it.
        pausedWorkProviders[wp->getAsyncToken()] = wp;
    }
    return token != 0 ? token : refuse();
}

void WorkSchedulerImpl::requeuePausedLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    const unsigned long token = wp->getAsyncToken();
    auto found = pausedWorkProviders.find(token);
    if (found == pausedWorkProviders.end() || found->second != wp || shuttingDown) {
        return;
    }
    if (wp->wasCancelled()) {
        // Its final notification comes instead of the paused one.
        wp->resetIsPausing();
    }
    const uint32_t workCount = wp->getAvailableWorkCount();
    if (workCount != 0 && wp->isPausing()) {
        // Its only unit gives the paused callback: served ahead of the queues, whose active places
        // other transfers may hold for a long time.
        pausedWorkProviders.erase(found);
        pauseNotices_.push_back(wp);
        ++submitGeneration_;
        adjustWorkerCountLocked(WorkerEvent::Submit, false);
        threadPool->wakeWorkers();
        return;
    }
    if (workCount != 0 && queueResumedLocked(wp, workCount) != 0) {
        pausedWorkProviders.erase(found);
    }
    // Otherwise its running units are still to end, and the end of the last one gives the
    // notification.
}

unsigned long WorkSchedulerImpl::queueResumedLocked(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount) {
    stateMutex.assertHeld();
    WorkQueue* queue = getWorkQueue(wp);
    if (shuttingDown || queue == nullptr || !queue->addWorkProvider(wp, workCount)) {
        return 0;
    }
    ++submitGeneration_;
    adjustWorkerCountLocked(WorkerEvent::Submit, false);
    threadPool->wakeWorkers();
    return wp->getAsyncToken();
}

void WorkSchedulerImpl::parkPausedLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    if (workProviderForAsyncTokenLocked(wp->getAsyncToken()) == wp) {
        doRemoveWorkProviderLocked(wp);
        pausedWorkProviders[wp->getAsyncToken()] = wp;
    }
    // A cancel that came after its paused callback (from that very callback, say) found it queued
    // and left its end to a worker, which would now find nothing; and one that failed as it came to
    // rest (its file could not be settled) was parked by its pause already. A cancelled provider is
    // never left parked, as its final notification is owed without another call of the client's.
    if (wp->wasCancelled()) {
        requeuePausedLocked(wp);
    }
}

Work* WorkSchedulerImpl::getNextWork() { return pickWork(WhenNoWork::Stay); }

Work* WorkSchedulerImpl::pickWork(WhenNoWork whenNoWork) {
    std::unique_lock<Mutex> workLock;
    if (whenNoWork == WhenNoWork::Leave) {
        // A worker with nothing to pick leaves without waiting for the work mutex, which another
        // worker may hold through a client's callback (the client's thread, woken there, often
        // takes that worker's processor). When the work mutex is free there is nothing to wait
        // for: the pick below decides. Otherwise a look at the queued work decides, in one
        // state-mutex section with the leave; it moves nothing, since picking a provider moves the
        // turn between the queues (and the bulk policy's turn between providers), and a look that
        // picked would make every pick skip a turn. It may see work that no pick would hand out
        // now (providers queued behind a full active queue): the pick then finds none and leaves.
        workLock = std::unique_lock<Mutex>(workMutex, std::try_to_lock);
        if (!workLock.owns_lock()) {
            ShortWaitGuard stateGuard(stateMutex);
            if (getAvailableWorkCountLocked() == 0) {
                decrementWorkerCount();
                return nullptr;
            }
        }
    }
    if (!workLock.owns_lock()) {
        workLock = takeSoon(workMutex);
    }
    for (;;) {
        std::shared_ptr<WorkProvider> provider;
        uint64_t generationAtPick = 0;
        {
            ShortWaitGuard stateGuard(stateMutex);
            provider = getNextWorkProviderLocked();
            if (!provider) {
                if (whenNoWork == WhenNoWork::Leave) {
                    decrementWorkerCount();
                }
                return nullptr;
            }
            generationAtPick = submitGeneration_;
        }
        Work* unit = provider->getNextWork();
        if (unit != nullptr) {
            performInflightMonitoring(provider);
            return unit;
        }
        if (whenNoWork == WhenNoWork::Stay) {
            return nullptr;
        }
        ShortWaitGuard stateGuard(stateMutex);
        if (shuttingDown || submitGeneration_ == generationAtPick) {
            decrementWorkerCount();
            return nullptr;
        }
        // Work was submitted since the pick and may have been counted on this worker: look again.
    }
}

bool WorkSchedulerImpl::onFinish(Work* unit) {
    return finishUnit(unit, unit != nullptr ? unit->parentWorkProvider() : nullptr);
}

bool WorkSchedulerImpl::finishUnit(Work* unit, const std::shared_ptr<WorkProvider>& workProvider) {
    VESK_ASSERT(workProvider.get());
    const bool timedOut = unit != nullptr && unit->hasTimedOut();
    // The state section that the provider's bookkeeping needs is taken under the work mutex and
    // kept, once the work mutex is released, for the worker count below: one section where two
    // followed each other, on the mutex that the client's submits take as well.
    std::unique_lock<Mutex> stateLock;
    if (workProvider) {
        // The provider's end-of-unit handling (and the client callbacks it raises) runs under the
        // work mutex: providers rely on never seeing two of these at once.
        ShortWaitGuard workGuard(workMutex);
        const bool providerDone = workProvider->onFinish(unit);
        stateLock = takeSoon(stateMutex);
        if (providerDone) {
            if (!shuttingDown && !workProvider->isFinished()) {
                // One section with the client's pause and resume: a resume that comes once the
                // paused callback was given finds the provider parked, never parked after it, and a
                // pause is never lost between reading the flags and clearing them.
                const bool wasPausing = workProvider->isPausing();
                const bool autoResume = workProvider->shouldAutoResume();
                workProvider->resetIsPausing();
                if (autoResume) {
                    resumeProvider(workProvider);
                } else if (wasPausing) {
                    // It came to rest paused; one that was queued to give its paused callback
                    // waits in the paused map again.
                    parkPausedLocked(workProvider);
                }
            } else {
                removeWorkProviderLocked(workProvider);
            }
        } else if (!shuttingDown && !workProvider->isPausing()) {
            // A provider whose resume came while its units still ran waits in the paused map
            // without pausing; the end of a unit may have given it work to start.
            requeuePausedLocked(workProvider);
        }
    } else {
        VESK_LOG(VESK_LOG_LEVEL_ERROR, "WorkSchedulerImpl.onFinish called for work with no parent provider");
        VESK_ASSERT(false);
        stateLock = takeSoon(stateMutex);
    }

    const uint32_t _workerCount = workerCount;
    VESK_ASSERT(_workerCount > 0);
    const bool goOn = !shuttingDown && adjustWorkerCountLocked(WorkerEvent::UnitEnded, timedOut);
    if (!goOn) {
        // Lowered in the section that decided it, so a submit never counts on this worker.
        decrementWorkerCount();
    }
    stateLock.unlock();
    handOverCountedRuns();
    return goOn;
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::anyWorkProviderForAsyncToken(unsigned long token) {
    ShortWaitGuard guard(stateMutex);
    if (auto provider = workProviderForAsyncTokenLocked(token)) {
        return provider;
    }
    return getPausedWorkProviderLocked(token);
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::pausedWorkProviderForAsyncToken(unsigned long token) {
    ShortWaitGuard guard(stateMutex);
    return getPausedWorkProviderLocked(token);
}

void WorkSchedulerImpl::onTimerCallback() {
    {
        ShortWaitGuard guard(stateMutex);
        if (shuttingDown) {
            return;
        }
        const uint64_t providerCount = getWorkProviderCountLocked();
        if (providerCount == 0) {
            return;
        }
        if (workerCount == 0) {
            VESK_LOG(VESK_LOG_LEVEL_ERROR,
                     "WorkSchedulerImpl.onTimerCallback No worker threads running, but work provider count is: %llu",
                     static_cast<unsigned long long>(providerCount));
            addWorker();
        }
        if (pauseNoticesWaitLocked()) {
            // Every worker is held by running units: one more, beyond the strategy's count, gives
            // the paused callbacks, and leaves at the end of its unit as the count is too high.
            incrementWorkerCount();
            ++runsToHandOver_;
        }
        threadPool->wakeWorkers();
    }
    handOverCountedRuns();
}

void WorkSchedulerImpl::workerCallback() {
    // Whether this worker is still counted; every path that leaves lowers the count exactly once.
    bool counted = true;
    try {
        for (;;) {
            Work* unit = pickWork(WhenNoWork::Leave);
            if (unit == nullptr) {
                counted = false;
                return;
            }
            try {
                unit->startWork();
            } catch (...) {
                logEndedWithException("work item");
            }
            // Asked once for both steps below; a unit that names no provider here is left to
            // onFinish, which asks again and reports it.
            std::shared_ptr<WorkProvider> provider;
            try {
                provider = unit->parentWorkProvider();
                if (provider) {
                    provider->unitEnded(unit);
                }
            } catch (...) {
                logEndedWithException("unitEnded");
            }
            // The unit's end is reported whatever happened to it.
            if (!(provider ? finishUnit(unit, provider) : onFinish(unit))) {
                counted = false;
                VESK_LOG_INFO("WorkScheduler.workerCallback-out (onFinish returned false to terminate)");
                return;
            }
        }
    } catch (...) {
        if (counted) {
            ShortWaitGuard guard(stateMutex);
            decrementWorkerCount();
        }
        throw;
    }
}

bool WorkSchedulerImpl::canSubmit() { return !shuttingDown; }

unsigned long WorkSchedulerImpl::submit(const std::shared_ptr<WorkProvider>& wp) {
    ShortWaitGuard guard(stateMutex);
    return submitLocked(wp);
}

unsigned long WorkSchedulerImpl::submitLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    if (!wp) {
        VESK_ASSERT(wp.get());
        return 0;
    }
    if (wp->getAsyncToken() == NOTHING_ASYNC_TOKEN) {
        wp->setAsyncToken(getNextAsyncTokenLocked());
    }
    const unsigned long token = wp->getAsyncToken();
    if (token == NOTHING_ASYNC_TOKEN) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "WorkSchedulerImpl.submit failed to create an async token");
        VESK_ASSERT(false);
        return 0;
    }
    WorkQueue* queue = getWorkQueue(wp);
    if (queue == nullptr || !queue->addWorkProvider(wp)) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "WorkSchedulerImpl.submit Work Provider with token %lu was not accepted", token);
        return 0;
    }
    ++submitGeneration_;
    adjustWorkerCountLocked(WorkerEvent::Submit, false);
    threadPool->wakeWorkers();
    return token;
}

void WorkSchedulerImpl::removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    ShortWaitGuard guard(stateMutex);
    removeWorkProviderLocked(wp);
}

void WorkSchedulerImpl::removeWorkProviderLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    const unsigned long token = wp->getAsyncToken();
    if (workProviderForAsyncTokenLocked(token)) {
        doRemoveWorkProviderLocked(wp);
        return;
    }
    auto paused = pausedWorkProviders.find(token);
    if (paused != pausedWorkProviders.end()) {
        pausedWorkProviders.erase(paused);
        return;
    }
    VESK_LOG(VESK_LOG_LEVEL_WARN,
             "WorkSchedulerImpl.removeWorkProvider Work Provider with token %lu could not be found", token);
}

void WorkSchedulerImpl::performInflightMonitoring(const std::shared_ptr<WorkProvider>& workProvider) {
    VESK_ASSERT(workProvider.get());
    if (!workProvider) {
        return;
    }
    std::shared_ptr<CallbackRegistry> cbRegPtr = callbackRegistry.lock();
    if (!cbRegPtr) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "cbRegPtr NULL");
        return;
    }
    // Without a monitor callback the strategy is only checked for being there, which takes no
    // count on it (its shared count is bumped by the client's thread and every worker).
    if (strategy.expired()) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "statPtr NULL");
        return;
    }
    if (cbRegPtr->getMonitorCallback() == nullptr) {
        return;
    }
    std::shared_ptr<VESKStrategy> statPtr = strategy.lock();
    if (!statPtr) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "statPtr NULL");
        return;
    }
    switch (statPtr->hasMonitoredData()) {
        case VESK_MONITOR_ADAPTIVE_STRATEGY:
            sendMonitorRecord<vesk_monitor_adaptive_strategy>(*statPtr, *workProvider, VESK_MONITOR_ADAPTIVE_STRATEGY);
            break;
        case VESK_MONITOR_FIXED_THREADS_STRATEGY:
            sendMonitorRecord<vesk_monitor_fixed_threads_strategy>(*statPtr, *workProvider,
                                                                   VESK_MONITOR_FIXED_THREADS_STRATEGY);
            break;
        default:
            break;
    }
}

template <typename Record>
void WorkSchedulerImpl::sendMonitorRecord(VESKStrategy& strategy, WorkProvider& provider,
                                          vesk_monitor_callback_selector selector) {
    Record record{};
    strategy.getMonitoredData(&record, sizeof record);
    record.workerCount = workerCount;
    {
        ShortWaitGuard guard(stateMutex);
        record.workProviderCount = static_cast<uint32_t>(getWorkProviderCountLocked());
    }
    // Reaches the client's monitor callback; runs under the work mutex like every other hand-out
    // step.
    provider.addMonitoredData(selector, &record, sizeof record);
}

void WorkSchedulerImpl::addWorker() {
    std::shared_ptr<VESKStrategy> statPtr = strategy.lock();
    if (!statPtr) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "statPtr NULL");
        return;
    }
    ShortWaitGuard guard(stateMutex);
    addWorkerLocked(*statPtr);
}

void WorkSchedulerImpl::addWorkerLocked(VESKStrategy& strategy) {
    stateMutex.assertHeld();
    if (workerCount >= strategy.getMaxThreadCount()) {
        return;
    }
    // Counted now, so that every later decision in this section sees it; handed to the pool once
    // the caller has left its section (handOverCountedRuns).
    incrementWorkerCount();
    ++runsToHandOver_;
}

void WorkSchedulerImpl::handOverCountedRuns() {
    // Nearly every call finds nothing to hand over: a plain read says so without a state section
    // (the runs this thread counted are its own writes; those of others are handed over by them).
    if (runsToHandOver_.load(std::memory_order_relaxed) == 0) {
        return;
    }
    const uint32_t runs = runsToHandOver_.exchange(0);
    if (runs == 0) {
        return;
    }
    uint32_t notStarted = 0;
    {
        std::lock_guard<std::mutex> handOver(handOverMutex_);
        for (uint32_t i = 0; i < runs; ++i) {
            if (shuttingDown) {
                // The pool is going: a run handed to it now would only see the shutdown and leave.
                ++notStarted;
                continue;
            }
            try {
                threadPool->addWorker();
            } catch (const std::exception& exception) {
                // No thread could be made: the worker that was counted does not exist.
                ++notStarted;
                VESK_LOG(VESK_LOG_LEVEL_ERROR, "WorkSchedulerImpl.addWorker could not start a worker: %s",
                         exception.what());
            }
        }
    }
    if (notStarted != 0) {
        ShortWaitGuard guard(stateMutex);
        for (uint32_t i = 0; i < notStarted; ++i) {
            decrementWorkerCount();
        }
    }
}

void WorkSchedulerImpl::adjustWorkerCountOnStart() {
    ShortWaitGuard guard(stateMutex);
    adjustWorkerCountLocked(WorkerEvent::Submit, false);
}

bool WorkSchedulerImpl::adjustWorkerCountOnFinish(bool timedOut) {
    ShortWaitGuard guard(stateMutex);
    return adjustWorkerCountLocked(WorkerEvent::UnitEnded, timedOut);
}

bool WorkSchedulerImpl::adjustWorkerCountLocked(WorkerEvent event, bool timedOut) {
    stateMutex.assertHeld();
    std::shared_ptr<VESKStrategy> statPtr = strategy.lock();
    if (!statPtr) {
        VESK_LOG(VESK_LOG_LEVEL_WARN, "statPtr NULL");
        return false;
    }
    if (event == WorkerEvent::UnitEnded) {
        statPtr->workFinished(timedOut);
    }
    const uint32_t limit = std::min(statPtr->targetThreadCount(), statPtr->getMaxThreadCount());
    const uint32_t current = workerCount;
    // A submit never stops a worker (it only notes that one is to go); the end of a unit lets this
    // worker go while more than the minimum run.
    const bool oneTooMany = event == WorkerEvent::Submit
                                ? current >= kAlwaysShrinkAbove && limit < current
                                : (limit < current || timedOut) && current > configuration.minimumThreadCount;
    if (oneTooMany) {
        VESK_LOG(VESK_LOG_LEVEL_INFO, "Adjust Worker Count: current: %u target %u adjusted: %u", current, limit,
                 current - 1);
        return false;
    }
    // The queued work is counted only when there is room for a worker: the count visits every
    // admitted provider, and a full pool adds none whatever it says.
    const uint32_t room = saturatingDifference(limit, current);
    const uint32_t toAdd = room == 0 ? 0 : std::min(getAvailableWorkCountLocked(), room);
    VESK_LOG(VESK_LOG_LEVEL_INFO, "Adjust Worker Count: current: %u target %u adjusted: %u", current, limit,
             current + toAdd);
    for (uint32_t i = 0; i < toAdd; ++i) {
        addWorkerLocked(*statPtr);
    }
    return true;
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::getNextWorkProvider() {
    ShortWaitGuard guard(stateMutex);
    return getNextWorkProviderLocked();
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::getNextWorkProviderLocked() {
    stateMutex.assertHeld();
    if (shuttingDown || workQueues.empty()) {
        return nullptr;
    }
    for (const auto& provider : pauseNotices_) {
        if (provider->getAvailableWorkCount() != 0) {
            return provider;
        }
    }
    const unsigned count = static_cast<unsigned>(workQueues.size());
    for (unsigned i = 0; i < count; ++i) {
        const unsigned index = (nextQueueIndex + i) % count;
        if (std::shared_ptr<WorkProvider> provider = workQueues[index]->getNextWorkProvider()) {
            nextQueueIndex = (index + 1) % count;
            return provider;
        }
    }
    return nullptr;
}

uint64_t WorkSchedulerImpl::getWorkProviderCount() {
    ShortWaitGuard guard(stateMutex);
    return getWorkProviderCountLocked();
}

uint64_t WorkSchedulerImpl::getWorkProviderCountLocked() {
    stateMutex.assertHeld();
    uint64_t count = pauseNotices_.size();
    for (const auto& queue : workQueues) {
        count += queue->size();
    }
    return count;
}

unsigned long WorkSchedulerImpl::getNextAsyncToken() {
    ShortWaitGuard guard(stateMutex);
    return getNextAsyncTokenLocked();
}

unsigned long WorkSchedulerImpl::getNextAsyncTokenLocked() {
    stateMutex.assertHeld();
    ++lastAsyncToken;
    if (lastAsyncToken == NOTHING_ASYNC_TOKEN) {
        lastAsyncToken = 1;
    }
    return lastAsyncToken;
}

WorkQueue* WorkSchedulerImpl::getWorkQueue(const std::shared_ptr<WorkProvider>& wp) {
    if (workQueues.empty()) {
        return nullptr;
    }
    return wp->isSendRequest() ? workQueues.front().get() : workQueues.back().get();
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::workProviderForAsyncToken(unsigned long token) {
    ShortWaitGuard guard(stateMutex);
    return workProviderForAsyncTokenLocked(token);
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::workProviderForAsyncTokenLocked(unsigned long token) {
    stateMutex.assertHeld();
    for (const auto& provider : pauseNotices_) {
        if (provider->getAsyncToken() == token) {
            return provider;
        }
    }
    for (const auto& queue : workQueues) {
        if (auto provider = queue->workProviderForAsyncToken(token)) {
            return provider;
        }
    }
    return nullptr;
}

void WorkSchedulerImpl::doRemoveWorkProvider(const std::shared_ptr<WorkProvider>& wp) {
    ShortWaitGuard guard(stateMutex);
    doRemoveWorkProviderLocked(wp);
}

void WorkSchedulerImpl::doRemoveWorkProviderLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    if (std::erase(pauseNotices_, wp) != 0) {
        return;  // never in a queue meanwhile
    }
    if (WorkQueue* queue = getWorkQueue(wp)) {
        queue->removeWorkProvider(wp);
    }
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::getPausedWorkProvider(unsigned long token) {
    ShortWaitGuard guard(stateMutex);
    return getPausedWorkProviderLocked(token);
}

std::shared_ptr<WorkProvider> WorkSchedulerImpl::getPausedWorkProviderLocked(unsigned long token) {
    stateMutex.assertHeld();
    auto found = pausedWorkProviders.find(token);
    return found == pausedWorkProviders.end() ? nullptr : found->second;
}

bool WorkSchedulerImpl::pauseNoticesWaitLocked() {
    stateMutex.assertHeld();
    std::shared_ptr<VESKStrategy> statPtr = strategy.lock();
    if (statPtr == nullptr || workerCount < statPtr->getMaxThreadCount()) {
        return false;
    }
    for (const auto& provider : pauseNotices_) {
        if (provider->getAvailableWorkCount() != 0) {
            return true;
        }
    }
    return false;
}

bool WorkSchedulerImpl::isParkedLocked(const std::shared_ptr<WorkProvider>& wp) {
    stateMutex.assertHeld();
    auto found = pausedWorkProviders.find(wp->getAsyncToken());
    return found != pausedWorkProviders.end() && found->second == wp;
}

uint32_t WorkSchedulerImpl::getAvailableWorkCount() {
    ShortWaitGuard guard(stateMutex);
    return getAvailableWorkCountLocked();
}

uint32_t WorkSchedulerImpl::getAvailableWorkCountLocked() {
    stateMutex.assertHeld();
    uint32_t count = 0;
    for (const auto& provider : pauseNotices_) {
        count += provider->getAvailableWorkCount();
    }
    for (const auto& queue : workQueues) {
        count += queue->getTotalWorkCount();
    }
    return count;
}

void WorkSchedulerImpl::setLastAsyncTokenForTest(unsigned long token) {
    ShortWaitGuard guard(stateMutex);
    lastAsyncToken = token;
}

void WorkSchedulerImpl::incrementWorkerCount() {
    const uint32_t old = workerCount.fetch_add(1);
    if (old == std::numeric_limits<uint32_t>::max()) {
        VESK_LOG(VESK_LOG_LEVEL_ERROR, "incrementWorkerCount wrapped the count");
        VESK_ASSERT(false);
        workerCount.fetch_sub(1);
    }
}

void WorkSchedulerImpl::decrementWorkerCount() {
    const uint32_t old = workerCount.fetch_sub(1);
    if (old == 0) {
        VESK_LOG(VESK_LOG_LEVEL_ERROR, "decrementWorkerCount called with zero worker count");
        VESK_ASSERT(false);
        workerCount.fetch_add(1);
    }
}

}  // namespace vesk
