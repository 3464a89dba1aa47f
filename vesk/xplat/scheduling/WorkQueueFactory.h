#pragma once

#include <memory>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/scheduling/WorkQueue.h"

namespace vesk {

class WorkQueueFactory {
public:
    // A work queue with the configuration's policy (0 user, 1 bulk) and active transfer limit;
    // empty, after an assertion, for any other policy.
    static std::unique_ptr<WorkQueue> createFromConfig(const vesk_configuration& configuration);
};

}  // namespace vesk
