#pragma once

#include <string>

namespace analytics {

// The platform text of the events: where the process runs, and for what it was built.
class AnalyticsSystemInfo {
public:
    static std::string getRuntimeContext();
    // "x86" or "ARM", the processor this binary was compiled for.
    static std::string getCompileContext();
    static std::string getWholeContext();
    // The runtime context, followed by ":" and the compile context unless the runtime context
    // already names it (or it is empty).
    static std::string combineContexts(const std::string& runtime, const std::string& compile);
};

}  // namespace analytics
