/*
 * Tests the HTTP helpers: status classes and their texts, the verb table in both directions,
 * header-name comparison and joining, wire constants, Content-Range validation and decimal length
 * parsing. Failed verb lookups are observed in two ways. One is the assert callback, which records
 * into the shared gAsserts vector. The other is a LogRecorder made per row, which captures log
 * lines with their level. The last test installs a custom ctype facet as the global locale to show
 * that header-name comparison does not follow the process locale.
 */
#include "vesk/xplat/core/VeskHttpUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <locale>
#include <string>
#include <vector>

#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace {

using vesk::VeskHttpUtils;

// Each class is a band of 100, and the rows hit the first and last value of each from 200 through
// 599. Anything else, 100 to 199 included, is in no class and reads "Unrecognised
// vesk_http_status"; isHttpError must equal client or server error.
TEST(VeskHttpUtilsTest, StatusClassesAndTheirTexts) {
    const struct {
        vesk_http_status status;
        bool success, redirection, clientError, serverError;
        const char* text;
    } cases[] = {
        {INT32_MIN, false, false, false, false, "Unrecognised vesk_http_status"},
        {0, false, false, false, false, "Unrecognised vesk_http_status"},
        {100, false, false, false, false, "Unrecognised vesk_http_status"},
        {199, false, false, false, false, "Unrecognised vesk_http_status"},
        {200, true, false, false, false, "HTTP Status 2xx (Success)"},
        {299, true, false, false, false, "HTTP Status 2xx (Success)"},
        {300, false, true, false, false, "HTTP Status 3xx (Redirection)"},
        {399, false, true, false, false, "HTTP Status 3xx (Redirection)"},
        {400, false, false, true, false, "HTTP Status 4xx (Client Error)"},
        {499, false, false, true, false, "HTTP Status 4xx (Client Error)"},
        {500, false, false, false, true, "HTTP Status 5xx (Server Error)"},
        {599, false, false, false, true, "HTTP Status 5xx (Server Error)"},
        {600, false, false, false, false, "Unrecognised vesk_http_status"},
        {INT32_MAX, false, false, false, false, "Unrecognised vesk_http_status"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(VeskHttpUtils::isHttpSuccess(c.status), c.success);
        EXPECT_EQ(VeskHttpUtils::isHttpRedirection(c.status), c.redirection);
        EXPECT_EQ(VeskHttpUtils::isHttpClientError(c.status), c.clientError);
        EXPECT_EQ(VeskHttpUtils::isHttpServerError(c.status), c.serverError);
        EXPECT_EQ(VeskHttpUtils::isHttpError(c.status), c.clientError || c.serverError);
        EXPECT_STREQ(VeskHttpUtils::vesk_http_statusAsString(c.status), c.text);
    }
}

// Shared by the two verb tests: each clears it, registers recordAssert, and unregisters with
// nullptr before inspecting it, so asserts raised by other tests are not recorded.
std::vector<std::pair<bool, std::string>> gAsserts;
void recordAssert(bool condition, const char* text) { gAsserts.emplace_back(condition, text); }

// Pins the enum values 0 to 6 and checks that each verb round-trips through its method text.
// Upload methods are PUT, POST and PATCH, safe ones GET, HEAD and OPTIONS, and no known verb may
// fire an assert.
TEST(VeskHttpUtilsTest, VerbTable) {
    const struct {
        vesk_http_verb verb;
        int value;
        const char* method;
        bool upload, safe;
    } cases[] = {
        {VESK_HTTP_VERB_PUT, 0, "PUT", true, false},     {VESK_HTTP_VERB_POST, 1, "POST", true, false},
        {VESK_HTTP_VERB_GET, 2, "GET", false, true},     {VESK_HTTP_VERB_DELETE, 3, "DELETE", false, false},
        {VESK_HTTP_VERB_HEAD, 4, "HEAD", false, true},   {VESK_HTTP_VERB_OPTIONS, 5, "OPTIONS", false, true},
        {VESK_HTTP_VERB_PATCH, 6, "PATCH", true, false},
    };
    gAsserts.clear();
    veskSetAssertCallback(&recordAssert);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(static_cast<int>(c.verb), c.value);
        EXPECT_EQ(VeskHttpUtils::getHttpVerb(c.verb), c.method);
        EXPECT_EQ(VeskHttpUtils::getVeskHttpVerb(c.method), c.verb);
        EXPECT_EQ(VeskHttpUtils::isHttpMethodValidForUpload(c.verb), c.upload);
        EXPECT_EQ(VeskHttpUtils::isHttpMethodSafe(c.verb), c.safe);
        EXPECT_TRUE(VeskHttpUtils::isKnownHttpVerb(c.verb));
    }
    veskSetAssertCallback(nullptr);
    EXPECT_TRUE(gAsserts.empty());
}

// Values outside 0 to 6, on either side, map to "GET" but count as neither safe, uploadable nor
// known. Across the three values, three asserts are recorded in all, each with a false condition
// and the text "FALSE".
TEST(VeskHttpUtilsTest, UnknownVerbValueAssertsAndFallsBackToGet) {
    gAsserts.clear();
    veskSetAssertCallback(&recordAssert);
    for (int value : {-1, 7, 1000}) {
        SCOPED_TRACE(value);
        const auto verb = static_cast<vesk_http_verb>(value);
        EXPECT_EQ(VeskHttpUtils::getHttpVerb(verb), "GET");
        EXPECT_FALSE(VeskHttpUtils::isHttpMethodSafe(verb));
        EXPECT_FALSE(VeskHttpUtils::isHttpMethodValidForUpload(verb));
        EXPECT_FALSE(VeskHttpUtils::isKnownHttpVerb(verb));
    }
    veskSetAssertCallback(nullptr);
    // ASSERT rather than EXPECT: with nothing recorded, the loop below would pass without checking
    // anything.
    ASSERT_EQ(gAsserts.size(), 3u);
    for (const auto& a : gAsserts) {
        EXPECT_FALSE(a.first);
        EXPECT_EQ(a.second, "FALSE");
    }
}

// Text matches a verb with case ignored, and nothing else is loosened. There is no trimming and no
// prefix match, so " PUT", "GE" and "POST\n" all fall back to GET, each with one ERROR-level line
// quoting the text.
TEST(VeskHttpUtilsTest, VerbFromTextIgnoresCaseAndLogsUnknownText) {
    const struct {
        const char* text;
        vesk_http_verb verb;
        bool logged;
    } cases[] = {
        {"delete", VESK_HTTP_VERB_DELETE, false},
        {"pAtCh", VESK_HTTP_VERB_PATCH, false},
        {"options", VESK_HTTP_VERB_OPTIONS, false},
        {"GETX", VESK_HTTP_VERB_GET, true},
        {"GE", VESK_HTTP_VERB_GET, true},
        {" PUT", VESK_HTTP_VERB_GET, true},
        {"", VESK_HTTP_VERB_GET, true},
        {"POST\n", VESK_HTTP_VERB_GET, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A recorder per row, so lines logged for earlier rows are not counted; the level check
        // takes the recorder's first line to be the verb message.
        vesktest::LogRecorder log;
        EXPECT_EQ(VeskHttpUtils::getVeskHttpVerb(c.text), c.verb);
        const auto lines = log.matching("Unrecognised HTTP Verb: ");
        if (c.logged) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines[0].find(std::string("Unrecognised HTTP Verb: ") + c.text + ". Defaulting to GET"),
                      std::string::npos);
            EXPECT_EQ(log.lines()[0].level, VESK_LOG_LEVEL_ERROR);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Each pair is compared in both orders, so a comparison that treats its two arguments differently
// also fails; two empty names count as equal.
TEST(VeskHttpUtilsTest, HeaderNamesCompareWithoutCase) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Range", "content-range", true},
        {"ETag", "ETAG", true},
        {"", "", true},
        {"Content-Range", "Content-Rang", false},
        {"Range", "Range ", false},
        {"x-amz-id-2", "x-amz-id-3", false},
        // Only the ASCII letters fold: signs 32 apart and bytes above ASCII stay apart.
        {"X[1]", "X{1}", false},
        {"A@", "A`", false},
        {"\xC9Tag", "\xE9Tag", false},
        {"Z", "z", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VeskHttpUtils::isHttpHeader(c.a, c.b), c.equal);
        EXPECT_EQ(VeskHttpUtils::isHttpHeader(c.b, c.a), c.equal);
    }
}

// Each header becomes "name: value", joined with CRLF and with no break after the last. Empty
// names and values are still emitted, so {"", ""} gives ": ".
TEST(VeskHttpUtilsTest, HeadersJoinWithCrLfAndNoTrailingBreak) {
    EXPECT_EQ(VeskHttpUtils::httpHeadersToString({}), "");
    EXPECT_EQ(VeskHttpUtils::httpHeadersToString({{"A", "1"}}), "A: 1");
    EXPECT_EQ(VeskHttpUtils::httpHeadersToString({{"Content-Type", "text/plain"}, {"ETag", "\"x\""}}),
              "Content-Type: text/plain\r\nETag: \"x\"");
    EXPECT_EQ(VeskHttpUtils::httpHeadersToString({{"", ""}, {"B", ""}}), ": \r\nB: ");
}

// Checks the exact spelling and case of each constant.
TEST(VeskHttpUtilsTest, ConstantsAreSpelledAsOnTheWire) {
    namespace h = vesk::vesk_http;
    EXPECT_EQ(h::CONTENT_RANGE_HEADER, "Content-Range");
    EXPECT_EQ(h::X_AMAZON_SECURITY_TOKEN_HEADER, "x-amz-security-token");
    EXPECT_EQ(h::X_AZURE_RESPONSE_REQUEST_ID, "x-ms-request-id");
    EXPECT_EQ(h::CONTENT_MD5_HEADER, "Content-MD5");
    EXPECT_EQ(h::ETAG_HEADER, "ETag");
    EXPECT_EQ(h::GZIP_ENCODING, "gzip");
    EXPECT_EQ(h::IDENTITY_ENCODING, "identity");
}

// One Content-Range row: start and length describe the range that was asked for, and
// conversionLogged says whether the value must produce exactly one conversion-failure log line.
struct ContentRangeCase {
    const char* name;
    std::string value;
    uint64_t start;
    uint64_t length;
    bool valid;
    bool conversionLogged;
};

// After trimming blanks, the value must begin with lower-case "bytes", and first must equal start.
// Last must not precede first, and a known total must exceed last. The range is valid when last is
// start + length - 1, or when it stops earlier exactly at total - 1 (100-150/151 for 100 bytes
// from 100). A length of 0 accepts any last when the total is "*", but otherwise needs last =
// total - 1.
TEST(VeskHttpUtilsTest, ContentRangeEdgeTable) {
    const uint64_t kMax = UINT64_MAX;
    // Empty or over-64-bit numbers are conversion failures and are logged, while a sign or letter
    // is rejected with no log. For start 2^64 - 2 and length UINT64_MAX, start + length wraps to
    // 2^64 - 3, yet the one-byte range at start is still expected to pass.
    const ContentRangeCase cases[] = {
        {"whole range", "bytes 0-99/100", 0, 100, true, false},
        {"length not given", "bytes 0-99/100", 0, 0, true, false},
        {"total unknown", "bytes 0-99/*", 0, 100, true, false},
        {"total must exceed last", "bytes 0-99/99", 0, 100, false, false},
        {"last reaches start plus length", "bytes 0-100/200", 0, 100, false, false},
        {"first differs from start", "bytes 10-99/100", 0, 100, false, false},
        {"prefix is case-sensitive", "Bytes 0-99/100", 0, 100, false, false},
        {"blanks around are trimmed", "  bytes 0-99/100  ", 0, 100, true, false},
        {"tabs and newlines trimmed", "\tbytes 0-99/100\r\n", 0, 100, true, false},
        {"blanks inside are trimmed", "bytes  0 -  99 /  100", 0, 100, true, false},
        {"empty last is a conversion failure", "bytes 0-/100", 0, 100, false, true},
        {"empty first is a conversion failure", "bytes -99/100", 0, 100, false, true},
        {"no slash", "bytes 0-99", 0, 100, false, false},
        {"no dash", "bytes 0/100", 0, 100, false, false},
        {"empty", "", 0, 0, false, false},
        {"only bytes", "bytes", 0, 0, false, false},
        {"sign in first", "bytes +0-99/100", 0, 100, false, false},
        {"sign in last", "bytes 0--99/100", 0, 100, false, false},
        {"letter in total", "bytes 0-99/10x", 0, 100, false, false},
        {"star prefix accepted", "bytes 0-99/*junk", 0, 100, true, false},
        {"empty total", "bytes 0-99/", 0, 100, false, true},
        {"chunk in the middle", "bytes 100-199/1000", 100, 100, true, false},
        {"chunk shorter than asked", "bytes 100-150/151", 100, 100, true, false},
        {"last before start", "bytes 100-99/1000", 100, 100, false, false},
        {"one-byte range", "bytes 5-5/6", 5, 1, true, false},
        {"one-byte range one over", "bytes 5-6/7", 5, 1, false, false},
        {"last byte of file", "bytes 999-999/1000", 999, 1, true, false},
        {"no space after bytes", "bytes0-99/100", 0, 100, true, false},
        {"largest positions", "bytes 18446744073709551614-18446744073709551614/18446744073709551615", kMax - 1, 1, true,
         false},
        {"start plus length wraps", "bytes 18446744073709551614-18446744073709551614/*", kMax - 1, kMax, true, false},
        {"first beyond 64 bits", "bytes 18446744073709551616-18446744073709551617/*", 0, 0, false, true},
        {"total beyond 64 bits", "bytes 0-99/18446744073709551616", 0, 100, false, true},
        {"leading zeros", "bytes 000-099/0100", 0, 100, true, false},
        {"ends before the range asked", "bytes 65536-131061/1000000", 65536, 65536, false, false},
        {"ends before the range asked, total unknown", "bytes 100-150/*", 100, 100, false, false},
        {"one byte short of the range", "bytes 100-198/1000", 100, 100, false, false},
        {"open range ends before the total", "bytes 0-98/100", 0, 0, false, false},
        {"open range with total unknown", "bytes 5-98/*", 5, 0, true, false},
        {"range past the end ends one before the total's last", "bytes 100-149/151", 100, 100, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh recorder per row, so only this row's log lines are counted.
        vesktest::LogRecorder log;
        EXPECT_EQ(VeskHttpUtils::validateContentRangeHeader(c.value, c.start, c.length), c.valid);
        const auto lines = log.matching("Failed to parse content-range header value: ");
        EXPECT_EQ(lines.size(), c.conversionLogged ? 1u : 0u);
        // The !lines.empty() guard keeps the index in range when the size check above has already
        // failed, since EXPECT does not stop the test.
        if (c.conversionLogged && !lines.empty()) {
            EXPECT_EQ(log.lines()[0].level, VESK_LOG_LEVEL_ERROR);
            EXPECT_NE(lines[0].find(". Exception: "), std::string::npos);
        }
    }
}

// A length sent by a server: digits only, blanks around them allowed, nothing that overflows.
TEST(VeskHttpUtilsTest, DecimalLengthTable) {
    // The rows sit on the edges: UINT64_MAX parses and one more fails, blank-only text counts as
    // empty, and "0x10" fails even though it starts with a digit.
    const struct {
        const char* text;
        bool parsed;
        uint64_t value;
    } rows[] = {
        {"0", true, 0},
        {" 12\t", true, 12},
        {"18446744073709551615", true, UINT64_MAX},
        {"18446744073709551616", false, 0},
        {"", false, 0},
        {"  ", false, 0},
        {"-1", false, 0},
        {"+1", false, 0},
        {"1 2", false, 0},
        {"12a", false, 0},
        {"0x10", false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        // Preset to 7, a value no row parses to, so the check below shows that a failed parse
        // leaves the output untouched.
        uint64_t value = 7;
        EXPECT_EQ(VeskHttpUtils::parseDecimalLength(row.text, value), row.parsed);
        EXPECT_EQ(value, row.parsed ? row.value : 7u);
    }
}

// Case folding as a locale might do it: Latin-1's (0xC9 and 0xE9 are one letter) and Turkish's
// ("i" and "I" are not each other's case: "I" lowers to a dotless i, "i" uppers to a dotted I).
class LocalCaseFolding : public std::ctype<char> {
protected:
    // 'I' is tested before the ASCII rule, so it maps to 0xFD instead of 'i'. Bytes 0xC0 to 0xDE
    // other than 0xD7 move up by 0x20, so 0xC9 lowers to 0xE9.
    char do_tolower(char c) const override {
        const auto u = static_cast<unsigned char>(c);
        if (c == 'I') return static_cast<char>(0xFD);
        if (u >= 0xC0 && u <= 0xDE && u != 0xD7) return static_cast<char>(u + 0x20);
        if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
        return c;
    }
    // The mirror of do_tolower: 'i' is taken first, and 0xE0 to 0xFE other than 0xF7 move down by
    // 0x20, so 0xE9 uppers to 0xC9.
    char do_toupper(char c) const override {
        const auto u = static_cast<unsigned char>(c);
        if (c == 'i') return static_cast<char>(0xDD);
        if (u >= 0xE0 && u <= 0xFE && u != 0xF7) return static_cast<char>(u - 0x20);
        if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
        return c;
    }
    // std::ctype<char> has separate virtuals for whole buffers; overriding them too makes buffer
    // folding follow the same single-character rules.
    const char* do_tolower(char* low, const char* high) const override {
        for (; low < high; ++low) *low = do_tolower(*low);
        return high;
    }
    const char* do_toupper(char* low, const char* high) const override {
        for (; low < high; ++low) *low = do_toupper(*low);
        return high;
    }
};

// The process's locale plays no part in header names: under a locale that folds other bytes
// together, or folds "I" elsewhere, names still compare as ASCII tokens.
TEST(VeskHttpUtilsTest, HeaderNamesCompareAsAsciiWhateverTheProcesssLocale) {
    // Installs the facet as the global locale for the whole test and puts the previous one back in
    // the destructor, so even an early return leaves later tests unaffected.
    struct GlobalLocale {
        std::locale previous = std::locale::global(std::locale(std::locale::classic(), new LocalCaseFolding));
        ~GlobalLocale() { std::locale::global(previous); }
    } folding;
    // Under this locale a locale-based fold would make "If-Match" and "if-match" differ, since 'I'
    // lowers to 0xFD, and would make 0xC9 and 0xE9 match. The expected results are the ASCII ones
    // in both cases.
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"If-Match", "if-match", true},
        {"X-Request-ID", "x-request-id", true},
        {"\xC9Tag", "\xE9Tag", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(VeskHttpUtils::isHttpHeader(c.a, c.b), c.equal);
        EXPECT_EQ(VeskHttpUtils::isHttpHeader(c.b, c.a), c.equal);
    }
}

}  // namespace
