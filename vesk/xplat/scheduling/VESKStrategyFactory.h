#pragma once

#include <memory>

#include "vesk/xplat/api/vesk_configuration.h"
#include "vesk/xplat/scheduling/VESKStatsAggregator.h"
#include "vesk/xplat/scheduling/VESKStrategy.h"

namespace vesk {

class VESKStrategyFactory {
public:
    // The adaptive strategy when the configuration's `adaptiveStrategy` is non-zero, else the
    // fixed-threads one. Both keep references to `configuration` and `statsAggregator`.
    static std::shared_ptr<VESKStrategy> createStrategy(const vesk_configuration& configuration,
                                                        VESKStatsAggregator& statsAggregator);
};

}  // namespace vesk
