#include "vesk/xplat/core/VeskAssert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vesk/xplat/core/DeferredDiagnostics.h"

namespace {

struct Seen {
    bool condition;
    std::string text;
    const char* pointer = nullptr;
};
std::vector<Seen> seen;

void recordAssert(bool condition, const char* text) { seen.push_back({condition, text, text}); }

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

// A check's text reaches the callback as the literal itself, also when a locked section of the
// engine holds it back until the section ends: passing checks build no text.
TEST_F(VeskAssertTest, AssertionTextsAreHandedOnWithoutCopies) {
    veskSetAssertCallback(recordAssert);
    static const char* const kDirect = "direct";
    invokeVeskAssert(true, kDirect);
    int workers = 1;
    VESK_ASSERT(workers > 0);
    const char* const outside = seen.back().pointer;
    {
        vesk::DeferredDiagnostics section;
        VESK_ASSERT(workers == 1);
        EXPECT_EQ(seen.size(), 2u) << "held back inside the section";
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].pointer, kDirect);
    EXPECT_EQ(seen[1].text, "workers > 0");
    EXPECT_EQ(seen[2].text, "workers == 1");
    // The same literal each time: pointers into the program's text, never into a copy that died.
    VESK_ASSERT(workers > 0);
    EXPECT_EQ(seen.back().pointer, outside);
}

// Without a callback nothing is held back for a section's end.
TEST_F(VeskAssertTest, SectionHoldsNoCheckWhileNobodyListens) {
    {
        vesk::DeferredDiagnostics section;
        VESK_ASSERT(false && "unheard");
        veskSetAssertCallback(recordAssert);
    }
    EXPECT_TRUE(seen.empty());
}

}  // namespace
