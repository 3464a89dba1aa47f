#pragma once

#include <memory>

#include "vesk/xplat/api/vesk_error.h"

namespace vesk {

class WorkProvider;

// One unit of work (a request), run synchronously on a worker thread.
//
// Threads: `startWork` runs on one worker; `stopWork` may come from any thread while it runs.
// Lifetime: made and owned by its provider, which disposes of it in its `onFinish`; the scheduler
// does not touch a unit after handing it to that `onFinish`.
class Work {
public:
    virtual ~Work() = default;

    // Performs the unit on the calling thread and returns when it has ended.
    virtual void startWork() = 0;
    // Asks a running unit to stop.
    virtual void stopWork() = 0;
    virtual bool isFinished() = 0;
    // The provider that made the unit; never empty for a unit handed to the scheduler.
    virtual std::shared_ptr<WorkProvider> parentWorkProvider() = 0;
    // The last HTTP status received, 0 when none.
    virtual int lastReceivedStatusCode() = 0;
    // The last error, 0 when none.
    virtual vesk_error lastReceivedError() = 0;
    // The unit ended by a time-out: the scheduler tells the strategy and may let the worker end.
    virtual bool hasTimedOut() = 0;
};

}  // namespace vesk
