/*
 * Sets the open-file limits, then journals what getrlimit reports afterwards together with
 * setrlimit's result.
 */
#include "platform/system/ResourceLimits.h"

#include <sys/resource.h>

#include <string>

#include "platform/foundation/Journal.h"

namespace platform {

int ResourceLimits::setOpenFileLimit(uint64_t soft, uint64_t hard) {
    rlimit wanted{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
    int result = ::setrlimit(RLIMIT_NOFILE, &wanted);
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    Journal::record("setrlimit", {"RLIMIT_NOFILE", std::to_string(now.rlim_cur), std::to_string(now.rlim_max),
                                  std::to_string(result)});
    return result;
}

}  // namespace platform
