/*
 * Builds the platform text of events from the runtime context and the processor chosen at compile
 * time. With compile text x86, a runtime text R becomes R:x86, while a runtime text that already
 * contains x86 is returned unchanged.
 */
#include "analytics/AnalyticsSystemInfo.h"

#include "analytics/PlatformUtil.h"

namespace analytics {

std::string AnalyticsSystemInfo::getRuntimeContext() { return PlatformUtil::getRunTimeContext(); }

std::string AnalyticsSystemInfo::getCompileContext() {
#if defined(__aarch64__) || defined(__arm64__)
    return "ARM";
#else
    return "x86";
#endif
}

std::string AnalyticsSystemInfo::getWholeContext() { return combineContexts(getRuntimeContext(), getCompileContext()); }

std::string AnalyticsSystemInfo::combineContexts(const std::string& runtime, const std::string& compile) {
    if (compile.empty() || runtime.find(compile) != std::string::npos) {
        return runtime;
    }
    return runtime + ":" + compile;
}

}  // namespace analytics
