/*
 * Answers one named system value, sysctl.proc_translated. A value forced by a test comes first;
 * otherwise an environment variable parsed as a base-10 integer decides.
 */
#include "platform/system/SystemControl.h"

#include <cstdlib>

namespace platform {

namespace {

std::optional<int64_t>& forced() {
    static std::optional<int64_t> value;
    return value;
}

}  // namespace

std::optional<int64_t> SystemControl::integerByName(const std::string& name) {
    if (name != "sysctl.proc_translated") {
        return std::nullopt;
    }
    if (forced()) {
        return forced();
    }
    const char* env = std::getenv("VXSTANDIN_PROC_TRANSLATED");
    if (env == nullptr || *env == '\0') {
        return std::nullopt;
    }
    char* end = nullptr;
    long long value = std::strtoll(env, &end, 10);
    // Trailing text, as in "1x", makes the value unreadable, while strtoll accepts leading
    // whitespace.
    if (end == nullptr || *end != '\0') {
        return std::nullopt;
    }
    return value;
}

void SystemControl::setProcTranslatedForTest(std::optional<int64_t> value) { forced() = value; }

}  // namespace platform
