/*
 * Picks the adaptive strategy for any non-zero adaptiveStrategy setting and the fixed-threads one
 * otherwise. Either one is shared-owned and built on the given configuration and aggregator.
 */
#include "vesk/xplat/scheduling/VESKStrategyFactory.h"

#include "vesk/xplat/scheduling/VESKAdaptiveStrategy.h"
#include "vesk/xplat/scheduling/VESKFixedThreadsStrategy.h"

namespace vesk {

std::shared_ptr<VESKStrategy> VESKStrategyFactory::createStrategy(const vesk_configuration& configuration,
                                                                  VESKStatsAggregator& statsAggregator) {
    if (configuration.adaptiveStrategy != 0) {
        return std::make_shared<VESKAdaptiveStrategy>(configuration, statsAggregator);
    }
    return std::make_shared<VESKFixedThreadsStrategy>(configuration, statsAggregator);
}

}  // namespace vesk
