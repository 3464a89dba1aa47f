#pragma once

// A real scheduler with a real strategy, statistics aggregator and callback registry, for the
// scheduler's tests and its stress test.

#include <memory>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/ManualClock.h"
#include "tests/support/vesk/StaticProvider.h"
#include "vesk/xplat/core/CallbackRegistry.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"
#include "vesk/xplat/scheduling/VESKStatsAggregatorImpl.h"
#include "vesk/xplat/scheduling/WorkSchedulerImpl.h"

namespace vesktest {

// Units whose work waits until the gate opens.
inline std::function<UnitBehaviour(uint32_t)> blockedOn(const std::shared_ptr<Gate>& gate) {
    return [gate](uint32_t) {
        UnitBehaviour behaviour;
        behaviour.during = [gate] { gate->wait(); };
        return behaviour;
    };
}

struct SchedulerOptions {
    uint32_t minimumThreadCount = 1;
    uint32_t maximumThreadCount = 4;
    uint32_t activeTransferLimit = 4;
    int32_t queuePolicy = 0;
    // Without a strategy the scheduler starts no worker, so queue picks can be driven by hand.
    bool withStrategy = true;
    uint32_t monitorInterval = 0;
    vesk_log_level logLevel = VESK_LOG_LEVEL_INFO;
};

class SchedulerFixture {
public:
    explicit SchedulerFixture(const SchedulerOptions& options = SchedulerOptions()) : log(options.logLevel) {
        config = vesk::VESKUtils::configInit(nullptr);
        config.minimumThreadCount = options.minimumThreadCount;
        config.maximumThreadCount = options.maximumThreadCount;
        config.activeTransferLimit = options.activeTransferLimit;
        config.queuePolicy = options.queuePolicy;
        config.monitorInterval = options.monitorInterval;
        if (options.withStrategy) {
            strategy = std::make_shared<vesk::VESKFixedThreadsStrategy>(config, aggregator);
        }
        registry = std::make_shared<vesk::CallbackRegistry>();
        scheduler = std::make_unique<vesk::WorkSchedulerImpl>(strategy, config, registry, nullptr);
    }
    ~SchedulerFixture() { scheduler.reset(); }
    SchedulerFixture(const SchedulerFixture&) = delete;
    SchedulerFixture& operator=(const SchedulerFixture&) = delete;

    // A provider of `units` units, each waiting at `gate`, submitted and with its first unit
    // running (bounded wait); null when none came to run.
    std::shared_ptr<FakeTransfer> startBlockedOn(const std::shared_ptr<Gate>& gate, uint32_t units) {
        auto provider = std::make_shared<FakeTransfer>(units);
        provider->behaviourFor = blockedOn(gate);
        scheduler->addWorkProvider(provider);
        if (!testsupport::eventually([&provider] { return provider->running() > 0; })) {
            return nullptr;
        }
        return provider;
    }

    // Bounded wait until no worker runs.
    bool idle(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return testsupport::eventually([this] { return scheduler->getWorkerCount() == 0; }, limit);
    }

    testsupport::ScopedHome home;
    LogRecorder log;
    AssertRecorder asserts;
    vesk_configuration config{};
    vesk::VESKStatsAggregatorImpl aggregator;
    std::shared_ptr<vesk::VESKStrategy> strategy;
    std::shared_ptr<vesk::CallbackRegistry> registry;
    std::unique_ptr<vesk::WorkSchedulerImpl> scheduler;
};

}  // namespace vesktest
