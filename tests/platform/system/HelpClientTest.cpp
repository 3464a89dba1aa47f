/*
 * Checks that the help client functions return whatever code the test hook sets, record each call
 * with its arguments and whether its completion has a target, and write one tab-separated journal
 * line per call that ends with the returned code.
 */
#include "platform/system/HelpClient.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Journal.h"

namespace platform {
namespace {

TEST(HelpClientTest, CallsAreRecordedAndAnswerTheCodeSetForThem) {
    HelpClient::resetForTest();
    Journal::clearForTest();
    // With no result set through the hook the call returns 0, and the default-constructed
    // completion is recorded as having no target.
    EXPECT_EQ(DisplayOrvexHelpClientPage("home", OrvexHelpClientCompletion()), 0);
    HelpClient::setDisplayPageResultForTest(10);
    std::vector<int> completed;
    EXPECT_EQ(DisplayOrvexHelpClientPage("develop", [&](int result) { completed.push_back(result); }), 10);
    HelpClient::setInitializeResultForTest(-7);
    // The null last argument is recorded as an empty third argument and shows as the empty field
    // before -7 in the journal line.
    EXPECT_EQ(InitializeOrvexHelpClient("a", "b", OrvexHelpClientCompletion(), 0, nullptr), -7);
    EXPECT_EQ(completed, std::vector<int>{10}) << "a completion with a target hears the result";
    const auto calls = HelpClient::callsForTest();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0].completionHasTarget);
    EXPECT_TRUE(calls[1].completionHasTarget);
    EXPECT_EQ(calls[2].arguments, (std::vector<std::string>{"a", "b", ""}));
    EXPECT_EQ(Journal::linesForTest(), (std::vector<std::string>{"DisplayOrvexHelpClientPage\thome\t0",
                                                                 "DisplayOrvexHelpClientPage\tdevelop\t10",
                                                                 "InitializeOrvexHelpClient\ta\tb\t0\t\t-7"}));
    HelpClient::resetForTest();
}

}  // namespace
}  // namespace platform
