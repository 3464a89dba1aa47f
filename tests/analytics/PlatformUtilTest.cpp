/*
 * Checks how the platform helpers name the architecture the process runs on, merge it with the
 * architecture it was built for, and reduce a kernel release string to a version. A scoped
 * override feeds the system control a fake translation flag, so the x86-64 build can check every
 * flag value on one machine.
 */
#include "analytics/PlatformUtil.h"

#include <gtest/gtest.h>

#include "analytics/AnalyticsSystemInfo.h"
#include "platform/system/SystemControl.h"

namespace analytics {
namespace {

// Sets the test value on construction and resets it to nullopt on destruction, so no loop pass or
// test leaves an override behind.
class ProcTranslatedOverride {
public:
    explicit ProcTranslatedOverride(std::optional<int64_t> value) {
        platform::SystemControl::setProcTranslatedForTest(value);
    }
    ~ProcTranslatedOverride() { platform::SystemControl::setProcTranslatedForTest(std::nullopt); }
};

TEST(PlatformUtilTest, RuntimeContextNamesTheArchitectureTheProcessRunsOn) {
#if defined(__x86_64__)
    struct Case {
        std::optional<int64_t> translated;
        const char* expected;
    } cases[] = {
        {std::nullopt, "Mac-x86-64"},
        {0, "Mac-x86-64"},
        {1, "Mac-ARM-64"},
        {2, "Mac-x86-64"},
    };
    // Only a flag of exactly 1 reports ARM; a missing flag, 0 and 2 all keep the x86-64 name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        ProcTranslatedOverride override(c.translated);
        EXPECT_EQ(PlatformUtil::getRunTimeContext(), c.expected);
        EXPECT_EQ(AnalyticsSystemInfo::getRuntimeContext(), c.expected);
    }
#else
    EXPECT_EQ(PlatformUtil::getRunTimeContext(), "Mac-ARM-64");
#endif
}

TEST(PlatformUtilTest, WholeContextAddsTheCompileContextOnlyWhenMissing) {
    struct Case {
        const char* runtime;
        const char* compile;
        const char* expected;
    } cases[] = {
        {"Mac-x86-64", "x86", "Mac-x86-64"},
        {"Mac-ARM-64", "x86", "Mac-ARM-64:x86"},
        {"Mac-ARM-64", "ARM", "Mac-ARM-64"},
        {"Mac-ARM-64", "", "Mac-ARM-64"},
    };
    // The build context is appended after a colon only when the runtime name does not already name
    // it and it is not empty: an ARM runtime with an x86 build gives Mac-ARM-64:x86.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(AnalyticsSystemInfo::combineContexts(c.runtime, c.compile), c.expected);
    }
#if defined(__x86_64__)
    EXPECT_EQ(AnalyticsSystemInfo::getCompileContext(), "x86");
    ProcTranslatedOverride translated(1);
    EXPECT_EQ(AnalyticsSystemInfo::getWholeContext(), "Mac-ARM-64:x86");
#endif
}

TEST(PlatformUtilTest, OSVersionComesFromTheKernelRelease) {
    struct Case {
        const char* release;
        const char* expected;
    } cases[] = {
        {"6.1.0-18-amd64", "6.1.0"},
        {"5.15.133.1-microsoft-standard-WSL2", "5.15.133"},
        {"10.2.3", "10.2.3"},
        {"6.1", "0"},
        {"", "0"},
        {"v6.1.0", "0"},
        {"6..1", "0"},
        {"99999999999999999999999.1.2", "0"},
    };
    // Only a leading numeric major.minor.patch yields a version, cut before any fourth part or
    // suffix; two parts, a leading letter, an empty part or a number too large to parse all give
    // 0.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.release);
        EXPECT_EQ(PlatformUtil::osVersionFromRelease(c.release), c.expected);
    }
    // The real kernel release must parse, so the live value is never the fallback 0.
    EXPECT_NE(PlatformUtil::GetOSVersion(), "0");
}

}  // namespace
}  // namespace analytics
