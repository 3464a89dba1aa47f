#pragma once

#include <cstdint>
#include <memory>

#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/scheduling/WorkProvider.h"
#include "vesk/xplat/scheduling/WorkQueue.h"

namespace vesk {

// Runs an engine's work providers on worker threads: gives each submitted provider an async
// token, queues it, keeps paused providers by token, decides how many workers run, and is the
// loop every worker executes.
class WorkScheduler {
public:
    virtual ~WorkScheduler() = default;

    // Called by the engine, from client threads.
    // The provider's async token (kept when it already has one), or 0 when it was not accepted:
    // the scheduler is shutting down or the queue refused it (it has no work to do, or its token
    // is already queued).
    virtual unsigned long addWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual vesk_error cancel(const std::shared_ptr<WorkProvider>& wp) = 0;
    // VESK_ERROR_CANCELLED when the provider was cancelled, else 0. Running units go on to their
    // end; a worker gives the paused callback once none runs.
    virtual vesk_error pause(const std::shared_ptr<WorkProvider>& wp, bool autoResume) = 0;
    // Puts the provider back into its queue under its old token and returns that token; 0 when it
    // was refused, in which case a paused provider stays paused.
    virtual unsigned long resume(const std::shared_ptr<WorkProvider>& wp) = 0;

    // Run by workers.
    virtual Work* getNextWork() = 0;
    // A unit has ended; true when the worker goes on.
    virtual bool onFinish(Work* unit) = 0;

    virtual std::shared_ptr<WorkProvider> anyWorkProviderForAsyncToken(unsigned long token) = 0;
    virtual std::shared_ptr<WorkProvider> pausedWorkProviderForAsyncToken(unsigned long token) = 0;

    // Run by the pool.
    virtual void onTimerCallback() = 0;
    virtual void workerCallback() = 0;

    // Internal steps, called with the state mutex held unless said otherwise.
    virtual bool canSubmit() = 0;
    virtual unsigned long submit(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual void removeWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual void performInflightMonitoring(const std::shared_ptr<WorkProvider>& workProvider) = 0;
    virtual void addWorker() = 0;
    virtual void adjustWorkerCountOnStart() = 0;
    virtual bool adjustWorkerCountOnFinish(bool timedOut) = 0;
    virtual std::shared_ptr<WorkProvider> getNextWorkProvider() = 0;
    virtual uint64_t getWorkProviderCount() = 0;
    virtual unsigned long getNextAsyncToken() = 0;
    // The queue for the provider (send requests in the first); null when the scheduler has none.
    virtual WorkQueue* getWorkQueue(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual std::shared_ptr<WorkProvider> workProviderForAsyncToken(unsigned long token) = 0;
    virtual void doRemoveWorkProvider(const std::shared_ptr<WorkProvider>& wp) = 0;
    virtual std::shared_ptr<WorkProvider> getPausedWorkProvider(unsigned long token) = 0;
    virtual uint32_t getAvailableWorkCount() = 0;
};

}  // namespace vesk
