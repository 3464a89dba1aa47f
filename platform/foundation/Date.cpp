/*
 * Reads the system clock as Unix seconds and shifts it, so 978307260 gives 60.
 */
#include "platform/foundation/Date.h"

#include <chrono>

namespace platform {

double Date::timeIntervalSinceReferenceDate() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count() - kReferenceDateUnixSeconds;
}

}  // namespace platform
