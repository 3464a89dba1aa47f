#pragma once

#include <string>

namespace analytics {

// The platform and operating-system texts of every event's default parameters.
class PlatformUtil {
public:
    // "Mac-" + the architecture the process runs on + "-64". The "Mac-" prefix is kept because the
    // ingest service groups desktop clients by it.
    static std::string getRunTimeContext();
    // The running kernel's version as "major.minor.patch", or "0" when it cannot be read.
    static std::string GetOSVersion();
    // The "major.minor.patch" of a kernel release text such as "6.1.0-18-amd64"; "0" when the text
    // does not start with three dot-separated numbers.
    static std::string osVersionFromRelease(const std::string& release);
};

}  // namespace analytics
