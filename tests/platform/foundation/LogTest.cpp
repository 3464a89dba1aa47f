/*
 * Tests the log formatter, the line prefix and the capture hook. In a format, %@ and %d each take
 * the next string argument in order, %% gives one percent sign, and arguments are inserted as
 * plain text, so placeholders inside them stay unexpanded. A full line starts with a millisecond
 * timestamp, followed by the process name, the process identifier and a numeric thread identifier.
 * The capture hook receives only the message.
 */
#include "platform/foundation/Log.h"
#include "platform/foundation/ProcessInfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace platform {
namespace {

TEST(LogTest, PlaceholdersTakeTheArgumentsInOrderAndArgumentsAreNeverFormats) {
    struct Case {
        const char* name;
        const char* format;
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {"object", "Copying previous prefs from: %@", {"/h/a b.plist"}, "Copying previous prefs from: /h/a b.plist"},
        {"several kinds", "%@ was '%@', is '%@' result:%d", {"a", "b", "c", "-50"}, "a was 'b', is 'c' result:-50"},
        {"percent sign", "100%% done", {}, "100% done"},
        {"argument holding placeholders", "url %@", {"x?%@%d%n"}, "url x?%@%d%n"},
        {"missing argument", "a %@ b %@", {"1"}, "a 1 b "},
        {"surplus argument", "plain", {"ignored"}, "plain"},
        {"trailing percent", "50%", {}, "50%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // Log::format takes a braced list, so each argument count needs its own call; the default
        // branch reads four arguments, the only other count in the table.
        switch (c.args.size()) {
            case 0:
                got = Log::format(c.format, {});
                break;
            case 1:
                got = Log::format(c.format, {c.args[0]});
                break;
            default:
                got = Log::format(c.format, {c.args[0], c.args[1], c.args[2], c.args[3]});
                break;
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(LogTest, LineCarriesTimeProcessAndIdentifiers) {
    const std::string line = Log::lineFor("Enabling noisy tracebacks.");
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0, used = 0;
    // The prefix "YYYY-MM-DD HH:MM:SS.mmm " is 24 characters with its trailing space, which %n
    // stores in used; sscanf returns 7 because %n is not counted as a conversion.
    ASSERT_EQ(std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %n", &y, &mo, &d, &h, &mi, &s, &ms, &used), 7)
        << line;
    EXPECT_EQ(used, 24) << line;
    const auto& info = ProcessInfo::processInfo();
    const std::string rest = line.substr(static_cast<size_t>(used));
    const std::string head = info.processName() + "[" + std::to_string(info.processIdentifier()) + ":";
    EXPECT_EQ(rest.substr(0, head.size()), head) << line;
    const std::string tail = "] Enabling noisy tracebacks.";
    ASSERT_GE(rest.size(), head.size() + tail.size());
    EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << line;
    // Whatever lies between the colon and the closing bracket is taken as the thread identifier,
    // which must be non-empty and all digits.
    const std::string thread = rest.substr(head.size(), rest.size() - head.size() - tail.size());
    EXPECT_FALSE(thread.empty());
    EXPECT_EQ(thread.find_first_not_of("0123456789"), std::string::npos) << line;
}

TEST(LogTest, CaptureSeesTheMessageWithoutThePrefix) {
    std::vector<std::string> seen;
    Log::setCaptureForTest([&](const std::string& m) { seen.push_back(m); });
    Log::log("Initializing code coverage support.");
    // Passing nullptr removes the hook, so the second message must not reach seen.
    Log::setCaptureForTest(nullptr);
    Log::log("not captured");
    EXPECT_EQ(seen, std::vector<std::string>{"Initializing code coverage support."});
}

}  // namespace
}  // namespace platform
