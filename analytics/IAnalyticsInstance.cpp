#include "analytics/IAnalyticsInstance.h"

#include <atomic>

#include "analytics/BasicAnalyticsInstance.h"

namespace analytics {

namespace {

// Read on every send from any thread, so it is atomic rather than a plain byte.
std::atomic<bool> gAnalyticsDisabled{false};

}  // namespace

void AnalyticsInstanceDeleter::operator()(IAnalyticsInstance* instance) const { delete instance; }

AnalyticsInstancePtr IAnalyticsInstance::createInstance(InstanceType /*type*/) {
    return AnalyticsInstancePtr(new BasicAnalyticsInstance());
}

void IAnalyticsInstance::enableAnalytics() { gAnalyticsDisabled.store(false); }

void IAnalyticsInstance::disableAnalytics() { gAnalyticsDisabled.store(true); }

bool IAnalyticsInstance::isAnalyticsEnabled() { return !gAnalyticsDisabled.load(); }

}  // namespace analytics
