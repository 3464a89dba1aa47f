#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "vesk/xplat/scheduling/Work.h"

namespace vesk {

// A unit that sends nothing: a step a transfer takes on its own side (a download reading its file
// back), run on a worker as a request is, so that no lock of the transfer's is held while it
// lasts. The step is handed a question to ask between two pieces of its work, whether the unit was
// asked to stop (stopWork, which a cancellation sends every running unit), and answers whether it
// came to its end. A step that came to its end reports the status 200; one that stopped before
// reports none (0), which its transfer takes, while pausing, for a unit to run again after the
// rest. A step that throws leaves the unit unfinished (the transfer records that as its error).
//
// Threads: `startWork` on one worker; `stopWork` from any thread while it runs.
// Lifetime: made and owned by its transfer, like a request.
class LocalWork : public Work {
public:
    using Step = std::function<bool(const std::function<bool()>& stopAsked)>;

    LocalWork(std::shared_ptr<WorkProvider> parent, Step step);

    void startWork() override;
    void stopWork() override;
    bool isFinished() override;
    std::shared_ptr<WorkProvider> parentWorkProvider() override;
    int lastReceivedStatusCode() override;
    vesk_error lastReceivedError() override;
    bool hasTimedOut() override;

private:
    const std::shared_ptr<WorkProvider> parent_;
    const Step step_;
    std::atomic<bool> stopAsked_{false};
    // Set on the worker, may be read from any thread.
    std::atomic<bool> finished_{false};
    std::atomic<bool> completed_{false};
};

}  // namespace vesk
