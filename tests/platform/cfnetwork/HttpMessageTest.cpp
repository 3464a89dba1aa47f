#include "platform/cfnetwork/HttpMessage.h"

#include <gtest/gtest.h>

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

}  // namespace
