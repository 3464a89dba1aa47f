#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "vesk/mac/ThreadPool.h"
#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"
#include "vesk/xplat/scheduling/WorkQueue.h"
#include "vesk/xplat/scheduling/WorkScheduler.h"

namespace vesk {

// Threads: client threads call addWorkProvider, cancel, pause, resume and the look-ups; every
//   worker runs workerCallback; the pool's timer thread runs onTimerCallback about once a second.
//   The pool's threads carry the owner's mark (OwnThreadMark) for their whole life.
// Locks: `workMutex` (recursive) serialises handing out units and ending them: every provider's
//   getNextWork and onFinish, and the client's final and monitor callbacks that those raise, run
//   under it, as providers rely on seeing them one at a time. `stateMutex` (recursive) guards the
//   queues, the paused map, the providers waiting to give their paused callback, the token counter, the queue index and
//   every change of the worker count. Order: workMutex, then the provider's own locks, then stateMutex; the strategy's
//   and the statistics aggregator's locks are taken inside stateMutex. `handOverMutex_` is taken with none of the
//   scheduler's locks held by its own section (the pool's lock inside it): runs are counted under stateMutex and handed
//   to the pool after the section that counted them, so the thread a run wakes does not at once wait for a lock its
//   waker still holds. Both scheduler mutexes are taken by a short wait before a sleep (the sections last about a
//   microsecond). A worker that finds nothing to pick while another holds workMutex leaves under stateMutex alone,
//   after a look that moves no queue's turn. At a unit's end the state section taken under workMutex stays held after
//   workMutex is released, for the worker count.
// Callbacks: log lines and assertions raised under either mutex are handed out once the thread
//   has released its last engine lock (DeferredDiagnostics).
// Lifetime: owned by the engine. The strategy and the callback registry are held weakly; the
//   configuration is the engine's copy, which outlives the scheduler. The destructor lets the
//   workers end and waits for them (the pool joins them) before the queues go.
class WorkSchedulerImpl : public WorkScheduler {
public:
    // `owner`: the engine, whose mark the pool's threads carry for their whole life (null: none).
    WorkSchedulerImpl(std::weak_ptr<VESKStrategy> strategy, const vesk_configuration& configuration,
                      std::weak_ptr<CallbackRegistry> callbackRegistry, const void* owner);
    ~WorkSchedulerImpl() override;
    WorkSchedulerImpl(const WorkSchedulerImpl&) = delete;
    WorkSchedulerImpl& operator=(const WorkSchedulerImpl&) = delete;

    unsigned long addWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    // Cancels the provider; a paused one is put back into its queue so that a worker delivers its
    // final notification.
    vesk_error cancel(const std::shared_ptr<WorkProvider>& wp) override;
    // A provider with units running comes to rest when the last one ends; one with nothing
    // running waits ahead of the queues (whatever holds their active places) until a worker has
    // handed out the unit that gives its paused callback, and waits in the paused map from then
    // on (resume finds it only there). When every worker is held, the timer adds one for it.
    vesk_error pause(const std::shared_ptr<WorkProvider>& wp, bool autoResume) override;
    // Clears the provider's pausing mark as it re-enters its queue; a refused resume (0) leaves
    // the provider pausing, as it was.
    unsigned long resume(const std::shared_ptr<WorkProvider>& wp) override;
    Work* getNextWork() override;
    bool onFinish(Work* unit) override;
    std::shared_ptr<WorkProvider> anyWorkProviderForAsyncToken(unsigned long token) override;
    std::shared_ptr<WorkProvider> pausedWorkProviderForAsyncToken(unsigned long token) override;
    void onTimerCallback() override;
    void workerCallback() override;

    bool canSubmit() override;
    unsigned long submit(const std::shared_ptr<WorkProvider>& wp) override;
    void removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    void performInflightMonitoring(const std::shared_ptr<WorkProvider>& workProvider) override;
    void addWorker() override;
    void adjustWorkerCountOnStart() override;
    bool adjustWorkerCountOnFinish(bool timedOut) override;
    std::shared_ptr<WorkProvider> getNextWorkProvider() override;
    uint64_t getWorkProviderCount() override;
    unsigned long getNextAsyncToken() override;
    WorkQueue* getWorkQueue(const std::shared_ptr<WorkProvider>& wp) override;
    std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) override;
    void doRemoveWorkProvider(const std::shared_ptr<WorkProvider>& wp) override;
    std::shared_ptr<WorkProvider> getPausedWorkProvider(unsigned long token) override;
    uint32_t getAvailableWorkCount() override;

    // Workers running the worker function (read without a lock).
    uint32_t getWorkerCount() const { return workerCount.load(); }
    // The next token handed out will be `token` + 1 (0 skipped).
    void setLastAsyncTokenForTest(unsigned long token);

private:
    // What a worker that finds no unit does: stays counted (a plain getNextWork), or leaves.
    enum class WhenNoWork { Stay, Leave };
    // The one way to a provider's next unit, for getNextWork and for the worker loop: picks a
    // provider, asks it for a unit and sends a monitor record when one is due. A worker that
    // leaves lowers the worker count in the same state-mutex section in which it found nothing new
    // to do, so that a submit can never count on a worker that is about to leave.
    Work* pickWork(WhenNoWork whenNoWork);
    // Puts a paused provider back into its queue when it has a unit to hand out now: the one that
    // gives its final notification once cancelled, or its paused callback when nothing of it runs.
    void requeuePausedLocked(const std::shared_ptr<WorkProvider>& wp);
    // Moves a provider that came to rest paused while queued to the paused map; one cancelled
    // meanwhile goes back to its queue at once for its final unit.
    void parkPausedLocked(const std::shared_ptr<WorkProvider>& wp);
    // Queues a paused or resumed provider with the work count the caller read; its token, or 0
    // when it was not queued (no work, shutting down).
    unsigned long queueResumedLocked(const std::shared_ptr<WorkProvider>& wp, uint32_t workCount);
    // The one adjustment of the worker count, on a submit or at the end of a unit; false when the
    // calling worker is to leave.
    enum class WorkerEvent { Submit, UnitEnded };
    bool adjustWorkerCountLocked(WorkerEvent event, bool timedOut);
    // Counts one more worker when the strategy's maximum allows it (addWorker without looking the
    // strategy up again).
    void addWorkerLocked(VESKStrategy& strategy);
    // onFinish for a unit whose provider the caller has already asked for (the worker loop asks
    // once for unitEnded and for this).
    bool finishUnit(Work* unit, const std::shared_ptr<WorkProvider>& workProvider);
    // The forms of the operations of the same names for callers inside a state-mutex section,
    // which would otherwise open a nested section of their own each time.
    unsigned long submitLocked(const std::shared_ptr<WorkProvider>& wp);
    void removeWorkProviderLocked(const std::shared_ptr<WorkProvider>& wp);
    std::shared_ptr<WorkProvider> getNextWorkProviderLocked();
    uint64_t getWorkProviderCountLocked();
    unsigned long getNextAsyncTokenLocked();
    std::shared_ptr<WorkProvider> workProviderForAsyncTokenLocked(unsigned long token);
    void doRemoveWorkProviderLocked(const std::shared_ptr<WorkProvider>& wp);
    std::shared_ptr<WorkProvider> getPausedWorkProviderLocked(unsigned long token);
    uint32_t getAvailableWorkCountLocked();
    // Whether a provider waits to give its paused callback while every worker the strategy allows
    // is counted.
    bool pauseNoticesWaitLocked();
    // Whether the paused map holds this very provider under its token.
    bool isParkedLocked(const std::shared_ptr<WorkProvider>& wp);
    // Fills the strategy's record of type `Record`, adds the scheduler's counts and hands it to the
    // provider for the client's monitor callback.
    template <typename Record>
    void sendMonitorRecord(VESKStrategy& strategy, WorkProvider& provider, vesk_monitor_callback_selector selector);
    void incrementWorkerCount();
    void decrementWorkerCount();
    // resume without handing the runs it counted to the pool (for callers inside a section).
    unsigned long resumeProvider(const std::shared_ptr<WorkProvider>& wp);
    // Hands the runs that addWorker counted to the pool. Called by every entry point once it has
    // left its sections, so that the thread a run wakes does not at once wait for a mutex the
    // waking thread still holds. Takes no lock of the caller's; never call it with
    // handOverMutex_ held.
    void handOverCountedRuns();

    std::weak_ptr<VESKStrategy> strategy;
    const vesk_configuration& configuration;
    std::weak_ptr<CallbackRegistry> callbackRegistry;
    Mutex stateMutex;
    Mutex workMutex;

    // Guarded by stateMutex.
    std::vector<std::unique_ptr<WorkQueue>> workQueues;
    unsigned nextQueueIndex = 0;
    unsigned long lastAsyncToken = 0;
    std::map<unsigned long, std::shared_ptr<WorkProvider>> pausedWorkProviders;
    // Providers paused with nothing running, whose one unit to hand out gives their paused
    // callback: served before the queues and outside their active limits, so that the callback
    // does not wait for another transfer to end. A provider leaves when it is parked or removed.
    std::vector<std::shared_ptr<WorkProvider>> pauseNotices_;
    // Counts submits and resumes, so a worker that found nothing can tell whether work came since.
    uint64_t submitGeneration_ = 0;
    // Runs counted in workerCount (addWorker) and not yet handed to the pool. Raised under
    // stateMutex; atomic so that handOverCountedRuns can see that there is nothing to hand over,
    // as on nearly every call, without a section of its own.
    std::atomic<uint32_t> runsToHandOver_{0};

    // Taken alone (no other lock of the scheduler is taken under it, the pool's own inside):
    // serialises handing runs to the pool with the destructor, which passes through it after
    // setting shuttingDown and before destroying the pool.
    std::mutex handOverMutex_;

    std::atomic<uint32_t> workerCount{0};
    std::atomic<bool> shuttingDown{false};

    // Last member but one: created after the fields above, destroyed explicitly in the destructor.
    std::unique_ptr<ThreadPool> threadPool;
};

}  // namespace vesk
