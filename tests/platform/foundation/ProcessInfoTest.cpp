/*
 * Tests that the --standin- arguments are split out of the process arguments into their own list
 * while the rest keep their order, and that the process name is the last path component of the
 * first argument.
 */
#include "platform/foundation/ProcessInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

TEST(ProcessInfoTest, HeadlessPlatformArgumentsAreHiddenFromTheApplication) {
    auto& info = ProcessInfo::processInfo();
    // The arguments are process-wide, so they are saved here and put back at the end for later
    // tests.
    const auto saved = info.arguments();
    info.setArgumentsForTest({"/b/Tessaline.app/Contents/MacOS/Tessaline", "-coverage", "--standin-open=/h/B.tscat",
                              "-catalog", "/h/A.tscat", "--standin-url=tessaline://x"});
    EXPECT_EQ(info.arguments(), (std::vector<std::string>{"/b/Tessaline.app/Contents/MacOS/Tessaline", "-coverage",
                                                          "-catalog", "/h/A.tscat"}));
    EXPECT_EQ(info.standinArguments(),
              (std::vector<std::string>{"--standin-open=/h/B.tscat", "--standin-url=tessaline://x"}));
    EXPECT_EQ(info.processName(), "Tessaline");
    EXPECT_TRUE(info.hasArgument("-coverage"));
    // hasArgument matches whole arguments only, not prefixes, and does not see the split-off ones.
    EXPECT_FALSE(info.hasArgument("-cover"));
    EXPECT_FALSE(info.hasArgument("--standin-open=/h/B.tscat"));
    info.setArgumentsForTest(saved);
}

TEST(ProcessInfoTest, ArgumentsOfTheRunningProcessComeFromItsCommandLine) {
    const auto& args = ProcessInfo::processInfo().arguments();
    ASSERT_FALSE(args.empty());
    // The first argument is the path of the running test binary, so it holds that binary's name.
    EXPECT_NE(args[0].find("test_platform_foundation"), std::string::npos) << args[0];
}

}  // namespace
}  // namespace platform
