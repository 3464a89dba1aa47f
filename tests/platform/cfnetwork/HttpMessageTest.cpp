#include "platform/cfnetwork/HttpMessage.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using platform::cfnetwork::HttpMessage;

TEST(HttpMessageTest, SettingAFieldAgainReplacesItInPlace) {
    auto request = HttpMessage::createRequest("PUT", "http://127.0.0.1/x");
    EXPECT_TRUE(request->setHeaderFieldValue("Range", "bytes=0-1"));
    EXPECT_TRUE(request->setHeaderFieldValue("Content-Type", "a"));
    EXPECT_TRUE(request->setHeaderFieldValue("content-type", "b"));
    EXPECT_TRUE(request->setHeaderFieldValue("Content-Length", "0"));
    const HttpMessage::HeaderFields expected = {{"Range", "bytes=0-1"}, {"Content-Type", "b"}, {"Content-Length", "0"}};
    EXPECT_EQ(request->copyAllHeaderFields(), expected);
    EXPECT_EQ(request->copyHeaderFieldValue("CONTENT-TYPE"), "b");
    EXPECT_FALSE(request->copyHeaderFieldValue("Accept").has_value());
    request->removeHeaderField("RANGE");
    EXPECT_FALSE(request->copyHeaderFieldValue("Range").has_value());
    EXPECT_EQ(request->requestMethod(), "PUT");
    EXPECT_EQ(request->requestURL(), "http://127.0.0.1/x");
    EXPECT_EQ(request->copyVersion(), "HTTP/1.1");
    EXPECT_EQ(request->responseStatusCode(), 0);
    EXPECT_FALSE(request->copyResponseStatusLine().has_value());
}

TEST(HttpMessageTest, FieldsThatCouldAddLinesOfTheirOwnAreRefused) {
    struct Case {
        const char* name;
        std::string field;
        std::string value;
        bool accepted;
    };
    const Case cases[] = {
        {"plain", "X-Key", "value with blanks", true},
        {"empty value", "Content-Type", "", true},
        {"tab inside a value", "X-Key", "a\tb", true},
        {"CR in value", "X-Key", "a\rInjected: 1", false},
        {"LF in value", "X-Key", "a\nInjected: 1", false},
        {"CRLF in value", "X-Key", "a\r\nInjected: 1", false},
        {"NUL in value", "X-Key", std::string("a\0b", 3), false},
        {"empty name", "", "v", false},
        {"colon in name", "X:Key", "v", false},
        {"blank in name", "X Key", "v", false},
        {"LF in name", "X\nKey", "v", false},
        {"DEL in name", "X\x7fKey", "v", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = HttpMessage::createRequest("GET", "http://127.0.0.1/");
        EXPECT_EQ(request->setHeaderFieldValue(c.field, c.value), c.accepted);
        EXPECT_EQ(request->copyAllHeaderFields().size(), c.accepted ? 1u : 0u);
    }
    // A refused value leaves an earlier value of the same field as it was.
    auto request = HttpMessage::createRequest("GET", "http://127.0.0.1/");
    ASSERT_TRUE(request->setHeaderFieldValue("X-Key", "good"));
    EXPECT_FALSE(request->setHeaderFieldValue("X-Key", "bad\r\nX: y"));
    EXPECT_EQ(request->copyHeaderFieldValue("X-Key"), "good");
}

TEST(HttpMessageTest, ResponseVersionIsTheFirstWordOfItsStatusLine) {
    auto response = HttpMessage::createResponse(404, "HTTP/1.1 404 Not Found Here", {{"A", "1"}});
    EXPECT_FALSE(response->isRequest());
    EXPECT_EQ(response->responseStatusCode(), 404);
    EXPECT_EQ(response->copyResponseStatusLine(), "HTTP/1.1 404 Not Found Here");
    EXPECT_EQ(response->copyVersion(), "HTTP/1.1");
    EXPECT_EQ(response->copyHeaderFieldValue("a"), "1");

    auto bare = HttpMessage::createResponse(0, "", {});
    EXPECT_FALSE(bare->copyResponseStatusLine().has_value());
    EXPECT_FALSE(bare->copyVersion().has_value());
}

// What joining repeated fields means, computed the plain way: the test's reference.
HttpMessage::HeaderFields joinedByReference(const HttpMessage::HeaderFields& fields) {
    HttpMessage::HeaderFields joined;
    for (const auto& [name, value] : fields) {
        bool found = false;
        for (auto& [keptName, keptValue] : joined) {
            if (HttpMessage::headerNamesEqual(keptName, name)) {
                keptValue += ", " + value;
                found = true;
                break;
            }
        }
        if (!found) joined.emplace_back(name, value);
    }
    return joined;
}

// A repeated name becomes one field, where it first came and as it was first spelt, with the
// values joined in arrival order; heads of every size keep that meaning.
TEST(HttpMessageTest, RepeatedFieldsAreJoinedWhereTheirNameFirstCame) {
    HttpMessage::HeaderFields large;
    for (int i = 0; i < 200; ++i) {
        std::string name = "X-Field-" + std::to_string(i % 37);
        if (i % 3 == 1) {
            for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        large.emplace_back(name, "v" + std::to_string(i));
    }
    large.emplace_back("Set-Cookie", "a=1");
    large.emplace_back("", "empty name");
    large.emplace_back("set-cookie", "b=2");
    struct Case {
        const char* name;
        HttpMessage::HeaderFields fields;
        HttpMessage::HeaderFields expected;
    } cases[] = {
        {"none", {}, {}},
        {"distinct", {{"A", "1"}, {"B", "2"}}, {{"A", "1"}, {"B", "2"}}},
        {"repeated in other spellings",
         {{"Set-Cookie", "a=1"}, {"X-Mid", "m"}, {"SET-COOKIE", "b=2"}, {"set-cookie", "c=3"}, {"X-Last", "z"}},
         {{"Set-Cookie", "a=1, b=2, c=3"}, {"X-Mid", "m"}, {"X-Last", "z"}}},
        {"empty values kept", {{"A", ""}, {"a", ""}, {"B", "x"}}, {{"A", ", "}, {"B", "x"}}},
        {"a large head", large, joinedByReference(large)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(HttpMessage::joinRepeatedFields(c.fields), c.expected);
    }
    EXPECT_EQ(cases[4].expected.size(), 39u);
}

// The work of joining grows with the number of fields, not with its square: a head of 20,000
// fields, all distinct or all one name, costs at most a few dozen name comparisons per field.
TEST(HttpMessageTest, JoiningALargeHeadComparesEachNameAFewTimesOnly) {
    constexpr size_t kFields = 20000;
    constexpr size_t kComparisonsPerField = 40;
    struct Case {
        const char* name;
        std::string (*nameOf)(size_t i);
        size_t joinedCount;
    } cases[] = {
        {"distinct names", [](size_t i) { return "X-" + std::to_string(i); }, kFields},
        {"one name", [](size_t i) { return std::string(i % 2 ? "x-same" : "X-Same"); }, 1},
        {"a hundred names", [](size_t i) { return "X-" + std::to_string(i % 100); }, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpMessage::HeaderFields fields;
        fields.reserve(kFields);
        for (size_t i = 0; i < kFields; ++i) fields.emplace_back(c.nameOf(i), "v");
        size_t comparisons = 0;
        EXPECT_EQ(HttpMessage::joinRepeatedFields(std::move(fields), &comparisons).size(), c.joinedCount);
        EXPECT_LE(comparisons, kFields * kComparisonsPerField);
    }
}

}  // namespace
