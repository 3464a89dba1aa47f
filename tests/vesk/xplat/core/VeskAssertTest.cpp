#include "vesk/xplat/core/VeskAssert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Seen {
    bool condition;
    std::string text;
};
std::vector<Seen> seen;

void recordAssert(bool condition, const char* text) {
    seen.push_back({condition, text});
}

class VeskAssertTest : public ::testing::Test {
protected:
    void SetUp() override { seen.clear(); }
    void TearDown() override { veskSetAssertCallback(nullptr); }
};

TEST_F(VeskAssertTest, CallbackHearsEveryAssertionWhateverItsOutcome) {
    veskSetAssertCallback(recordAssert);
    invokeVeskAssert(true, "workProvider.get()");
    invokeVeskAssert(false, "false");
    int count = 0;
    VESK_ASSERT(count > 0 && "a worker is running");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_TRUE(seen[0].condition);
    EXPECT_EQ(seen[0].text, "workProvider.get()");
    EXPECT_FALSE(seen[1].condition);
    EXPECT_EQ(seen[1].text, "false");
    EXPECT_FALSE(seen[2].condition);
    EXPECT_EQ(seen[2].text, "count > 0 && \"a worker is running\"");
}

TEST_F(VeskAssertTest, NothingHappensWithoutACallback) {
    veskSetAssertCallback(recordAssert);
    veskSetAssertCallback(nullptr);
    invokeVeskAssert(false, "nobody listens");  // no abort, no call
    EXPECT_TRUE(seen.empty());
}

// The hook's lock is released before the callback runs, so a callback that asserts again (or
// replaces itself) does not deadlock.
TEST_F(VeskAssertTest, CallbackMayAssertAndReplaceTheHook) {
    static int depth = 0;
    depth = 0;
    veskSetAssertCallback([](bool condition, const char* text) {
        seen.push_back({condition, text});
        if (depth++ == 0) {
            invokeVeskAssert(true, "nested");
            veskSetAssertCallback(recordAssert);
        }
    });
    invokeVeskAssert(false, "outer");
    invokeVeskAssert(false, "after");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].text, "outer");
    EXPECT_EQ(seen[1].text, "nested");
    EXPECT_EQ(seen[2].text, "after");
}

}  // namespace
