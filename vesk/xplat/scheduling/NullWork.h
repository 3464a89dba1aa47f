#pragma once

#include <atomic>
#include <memory>

#include "vesk/xplat/scheduling/Work.h"

namespace vesk {

// A unit that does nothing: a provider hands one out when the only thing it needs from the
// scheduler is a pass through its `onFinish` (to deliver a final notification, for example).
class NullWork : public Work {
public:
    explicit NullWork(std::shared_ptr<WorkProvider> parent);

    void startWork() override;
    void stopWork() override;
    bool isFinished() override;
    std::shared_ptr<WorkProvider> parentWorkProvider() override;
    int lastReceivedStatusCode() override;
    vesk_error lastReceivedError() override;
    bool hasTimedOut() override;

private:
    // Set on the worker, may be read from any thread.
    std::atomic<bool> finished{false};
    const std::shared_ptr<WorkProvider> parent;
};

}  // namespace vesk
