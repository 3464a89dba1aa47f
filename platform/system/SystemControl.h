#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// System values read by name (the platform's sysctlbyname). Linux has none of the names the
// application asks for, so each is a model: "sysctl.proc_translated" (whether the process runs
// translated for another processor) is $VXSTANDIN_PROC_TRANSLATED when that is a number, or what a
// test set; otherwise it cannot be read, as on a machine that never translates. Main thread only.
class SystemControl {
public:
    static std::optional<int64_t> integerByName(const std::string& name);
    // nullopt follows the environment again.
    static void setProcTranslatedForTest(std::optional<int64_t> value);
};

}  // namespace platform
