/*
 * Describes the host for analytics: the running architecture as a text such as "Mac-ARM-64", and
 * the kernel release reduced to a "major.minor.patch" version.
 */
#include "analytics/PlatformUtil.h"

#include <sys/utsname.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "platform/system/SystemControl.h"

namespace analytics {

std::string PlatformUtil::getRunTimeContext() {
#if defined(__aarch64__) || defined(__arm64__)
    const char* word = "ARM";
#else
    // An x86_64 build may run translated on an ARM machine.
    const auto translated = platform::SystemControl::integerByName("sysctl.proc_translated");
    // An x86 build reports ARM only when the translation sysctl reads exactly 1; when the lookup
    // fails it reports x86.
    const char* word = (translated && *translated == 1) ? "ARM" : "x86";
#endif
    return std::string("Mac-") + word + "-64";
}

std::string PlatformUtil::GetOSVersion() {
    struct utsname names {};
    if (uname(&names) != 0) {
        return "0";
    }
    return osVersionFromRelease(names.release);
}

// Only the leading three dot-separated numbers are read. "21.6.0-beta" gives "21.6.0" and "07.1.2"
// gives "7.1.2", while "23.4", a non-digit start or an out-of-range number gives "0".
std::string PlatformUtil::osVersionFromRelease(const std::string& release) {
    long parts[3] = {0, 0, 0};
    const char* cursor = release.c_str();
    for (int i = 0; i < 3; ++i) {
        if (*cursor < '0' || *cursor > '9') {
            return "0";
        }
        char* end = nullptr;
        errno = 0;
        parts[i] = std::strtol(cursor, &end, 10);
        if (errno != 0) {
            return "0";
        }
        cursor = end;
        if (i < 2) {
            if (*cursor != '.') {
                return "0";
            }
            ++cursor;
        }
    }
    char text[80];
    std::snprintf(text, sizeof(text), "%ld.%ld.%ld", parts[0], parts[1], parts[2]);
    return text;
}

}  // namespace analytics
