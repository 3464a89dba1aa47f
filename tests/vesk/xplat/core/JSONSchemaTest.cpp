/*
 * Checks that a JSONSchema fills caller-owned strings from a JSON text and reports, through its
 * return value and the log, which members failed. A schema holds JSONString and JSONObject
 * members, each bound by key name to a variable or to further members. parseJSON returns true only
 * when every member was found with the right type. The TwoStrings fixture binds two top-level keys
 * and starts both variables at "unset", so a test can tell a written value from an untouched one.
 * LogRecorder captures the log lines written during a test, so their text, count and level can be
 * checked.
 */
#include "vesk/xplat/core/JSONSchema.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/core/JSONString.h"

namespace {

using vesk::JSONObject;
using vesk::JSONSchema;
using vesk::JSONString;

// A schema for the storage service's initiate answer: two strings at the top level.
struct TwoStrings {
    // The "unset" default is what the failure cases compare against to show that a binding left
    // its variable alone.
    std::string href = "unset";
    std::string id = "unset";
    // The schema's name appears in the summary failure line, as in "Failed to parse all members of
    // JSON Object root".
    JSONSchema schema{"root"};
    TwoStrings() {
        // addMember returns the schema, so the two calls chain; each member holds the address of a
        // field of this same object.
        schema.addMember(new JSONString("multipart-href", &href)).addMember(new JSONString("uploadId", &id));
    }
};

TEST(JSONSchemaTest, FillsBoundStrings) {
    TwoStrings t;
    // The keys come in the opposite order to the bindings, and an unbound "other" key is present,
    // yet the parse succeeds: members are looked up by name and extra keys are ignored.
    EXPECT_TRUE(t.schema.parseJSON(R"({"uploadId":"u-1","multipart-href":"https://h/m","other":3})"));
    EXPECT_EQ(t.href, "https://h/m");
    EXPECT_EQ(t.id, "u-1");
}

TEST(JSONSchemaTest, TextAroundTheOutermostBracesIsIgnored) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"multipart-href\":\"a\",\"uploadId\":\"b\"}"},
        {"garbage both sides", "HTTP junk {\"multipart-href\":\"a\",\"uploadId\":\"b\"} trailing"},
        {"newlines", "\r\n\r\n{\"multipart-href\":\"a\",\"uploadId\":\"b\"}\r\n"},
    };
    // Each body wraps the same two-key object in extra text, and all of them are expected to yield
    // "a" and "b".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture for each case keeps a value written by an earlier case from hiding a
        // failure.
        TwoStrings t;
        EXPECT_TRUE(t.schema.parseJSON(c.body));
        EXPECT_EQ(t.href, "a");
        EXPECT_EQ(t.id, "b");
    }
}

TEST(JSONSchemaTest, MalformedBodiesFailWithTheParserText) {
    const struct {
        const char* name;
        std::string body;
        // Several cases fix only the message prefix, so any parser detail text after it is
        // accepted.
        const char* logLine;
    } cases[] = {
        {"empty", "", "Failed to parse raw JSON document: The document is empty."},
        {"no braces, not json", "not json", "Failed to parse raw JSON document: Invalid value."},
        {"no braces, an array", "[1,2]", "Failed to parse JSON object for root"},
        {"closing before opening", "} {", "Failed to parse raw JSON document: "},
        {"unterminated string", "{\"multipart-href\":\"a}", "Failed to parse raw JSON document: "},
        {"missing value", "{\"a\":}", "Failed to parse raw JSON document: Invalid value."},
        {"only an opening brace", "{", "Failed to parse raw JSON document: "},
        // The last "}" belongs to the trailing junk, so the span between is not one document.
        {"brace in trailing junk", "{\"uploadId\":\"b\"} junk }", "Failed to parse raw JSON document: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TwoStrings t;
        vesktest::LogRecorder log;
        EXPECT_FALSE(t.schema.parseJSON(c.body));
        EXPECT_TRUE(log.anyContains(c.logLine));
        // href is still "unset" in every case, so a failed document writes none of the bound
        // strings.
        EXPECT_EQ(t.href, "unset");
    }
}

TEST(JSONSchemaTest, WrongTypeFailsThatBindingOnly) {
    TwoStrings t;
    vesktest::LogRecorder log;
    // One member has the wrong type while the other is fine, so the whole parse reports failure
    // but the good member is still filled.
    EXPECT_FALSE(t.schema.parseJSON(R"({"multipart-href":42,"uploadId":"u-2"})"));
    EXPECT_EQ(t.href, "unset");
    EXPECT_EQ(t.id, "u-2");
    // Exactly one line from the failing member and exactly one summary line from root: the failure
    // is not logged twice.
    EXPECT_EQ(log.matching("JSONString: Failed to parse JSON String value for multipart-href").size(), 1u);
    EXPECT_EQ(log.matching("Failed to parse all members of JSON Object root").size(), 1u);
}

TEST(JSONSchemaTest, MissingMemberIsLoggedAndTheRestStillFilled) {
    TwoStrings t;
    vesktest::LogRecorder log;
    EXPECT_FALSE(t.schema.parseJSON(R"({"uploadId":"u-3"})"));
    EXPECT_EQ(t.id, "u-3");
    EXPECT_EQ(log.matching("Failed to find JSON value for multipart-href").size(), 1u);
    EXPECT_EQ(log.matching("Failed to parse all members of JSON Object root").size(), 1u);
    // A missing member is logged at warning level only, never higher.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.level, VESK_LOG_LEVEL_WARN);
    }
}

// JSONObject members nest, so the binding for "href" sits two objects deep, under "_links" and
// then "multipart".
TEST(JSONSchemaTest, NestedObjects) {
    std::string href = "unset";
    JSONSchema schema("root");
    auto* links = new JSONObject("_links");
    auto* multipart = new JSONObject("multipart");
    multipart->addMember(new JSONString("href", &href));
    links->addMember(multipart);
    schema.addMember(links);
    EXPECT_TRUE(schema.parseJSON(R"({"_links":{"multipart":{"href":"x"}}})"));
    EXPECT_EQ(href, "x");

    vesktest::LogRecorder log;
    // The same schema is parsed again, this time with "multipart" as a string; the failure climbs
    // through every enclosing object, and each one logs its own line.
    EXPECT_FALSE(schema.parseJSON(R"({"_links":{"multipart":"x"}})"));
    EXPECT_TRUE(log.anyContains("Failed to parse JSON object for multipart"));
    EXPECT_TRUE(log.anyContains("Failed to parse all members of JSON Object _links"));
    EXPECT_TRUE(log.anyContains("Failed to parse all members of JSON Object root"));
}

// With no members, a schema accepts any object whatever its contents, but it rejects a top-level
// value that is not an object.
TEST(JSONSchemaTest, SchemaWithoutBindingsAcceptsAnyObjectOnly) {
    JSONSchema schema("empty");
    EXPECT_TRUE(schema.parseJSON("{}"));
    EXPECT_TRUE(schema.parseJSON(R"({"a":[1,{"b":null}]})"));
    EXPECT_FALSE(schema.parseJSON("\"text\""));
    EXPECT_FALSE(schema.parseJSON("null"));
}

TEST(JSONSchemaTest, StringsKeepEscapesAndEmbeddedNul) {
    std::string value;
    JSONSchema schema("root");
    schema.addMember(new JSONString("v", &value));
    // The raw string hands the escapes to the parser unchanged, so it is the parser that decodes
    // them.
    EXPECT_TRUE(schema.parseJSON(R"({"v":"a\u0000b\"\u00e9"})"));
    // The length 6 is given explicitly because the embedded NUL would end a C-string constructor
    // early.
    EXPECT_EQ(value, std::string("a\0b\"\xC3\xA9", 6));
}

TEST(JSONSchemaTest, FirstOfDuplicateMembersIsUsed) {
    std::string value;
    JSONSchema schema("root");
    schema.addMember(new JSONString("v", &value));
    // When a key is repeated, the value of the first occurrence is the one kept.
    EXPECT_TRUE(schema.parseJSON(R"({"v":"first","v":"second"})"));
    EXPECT_EQ(value, "first");
}

// Server bodies nested this deep overflow a recursive parser's stack; they must be a plain
// failure instead.
TEST(JSONSchemaTest, DeeplyNestedBodyIsRefusedWithoutCrashing) {
    // Each body is 100000 levels deep.
    const size_t kDepth = 100000;
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"nested arrays inside a member", "{\"v\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"},
        {"nested objects",
         [&] {
             std::string body;
             for (size_t i = 0; i < kDepth; ++i) {
                 body += "{\"v\":";
             }
             body += "1";
             body += std::string(kDepth, '}');
             return body;
         }()},
        {"unclosed arrays", "{\"v\":" + std::string(kDepth, '[') + "}"},
        {"bare nested arrays", std::string(kDepth, '[') + std::string(kDepth, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "unset";
        JSONSchema schema("root");
        schema.addMember(new JSONString("v", &value));
        vesktest::LogRecorder log(VESK_LOG_LEVEL_NONE);
        EXPECT_FALSE(schema.parseJSON(c.body));
        // The bound string stays "unset", so a refused body writes nothing.
        EXPECT_EQ(value, "unset");
    }
}

}  // namespace
