/*
 * Tests the text, time, identifier and environment helpers of AnalyticsUtils, mostly through
 * tables of cases. Escaping is checked from two sides: the output of escapeJSON is compared with
 * an expected string, then handed to parsesAsString, which must decode it back to the input. The
 * results of cutEscapedText go through the same parser, so a cut that leaves half an escape or
 * half a UTF-8 sequence fails. The UUID tests swap the seed source with reseedUuidsForTest and put
 * back a random_device seed at the end. ScopedEnv sets LC_ALL for the locale tests and restores
 * its earlier state afterwards.
 */
#include "analytics/AnalyticsUtils.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/analytics/TextShape.h"

namespace analytics {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// Wraps a text as a JSON document holding one string, so tests can check that escaped text
// parses back to the original.
bool parsesAsString(const std::string& content, std::string* decoded) {
    rapidjson::Document document;
    // The content goes between the quotes unchanged, so an unescaped quote or a stray backslash
    // breaks the string and the parse fails. Callers rely on this to tell escaped text from raw
    // text.
    const std::string json = "\"" + content + "\"";
    // kParseValidateEncodingFlag makes rapidjson reject ill-formed UTF-8, so a cut that splits a
    // multibyte sequence also fails here.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(json.c_str(), json.size());
    // Any parse error counts as not a string, including text left over after the string closes
    // early.
    if (document.HasParseError() || !document.IsString()) {
        return false;
    }
    // decoded may be null when only validity matters, as in the cut and recognition tests.
    if (decoded != nullptr) {
        decoded->assign(document.GetString(), document.GetStringLength());
    }
    return true;
}

// The milliseconds are padded to three digits, so 5 gives ".005". An offset of 1000 rolls over
// into the next second, and -1 borrows from the previous second, so a time just before a whole
// second must format correctly.
TEST(AnalyticsUtilsTest, FormatsUTCTimeWithMilliseconds) {
    // 2022-08-08T09:27:00Z is 1659950820 seconds after the epoch.
    const system_clock::time_point base{std::chrono::seconds(1659950820)};
    struct Case {
        long long extraMillis;
        const char* expected;
    } cases[] = {
        {0, "2022-08-08T09:27:00.000Z"},    {5, "2022-08-08T09:27:00.005Z"},  {999, "2022-08-08T09:27:00.999Z"},
        {1000, "2022-08-08T09:27:01.000Z"}, {-1, "2022-08-08T09:26:59.999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extraMillis);
        // Each case adds extraMillis to base; for example, -1 gives 59.999 seconds of the previous
        // minute.
        EXPECT_EQ(AnalyticsUtils::formatUTCTime(base + milliseconds(c.extraMillis)), c.expected);
    }
    // A default-constructed time_point is the clock's epoch.
    EXPECT_EQ(AnalyticsUtils::formatUTCTime(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

// The stamp is compared as a string with stamps taken five seconds before and after. This works
// because fixed-width stamps of this shape sort in time order.
TEST(AnalyticsUtilsTest, CurrentTimeHasTheStampShapeAndIsNow) {
    const std::string stamp = AnalyticsUtils::getUTCTime();
    EXPECT_TRUE(testing::isUtcStamp(stamp)) << stamp;
    const std::string lower = AnalyticsUtils::formatUTCTime(system_clock::now() - std::chrono::seconds(5));
    const std::string upper = AnalyticsUtils::formatUTCTime(system_clock::now() + std::chrono::seconds(5));
    EXPECT_LT(lower, stamp);
    EXPECT_GT(upper, stamp);
}

// The only characters that need escaping are the double quote, the backslash and the control bytes
// below 0x20, NUL included. The slash, byte 0x7f and multibyte UTF-8 bytes pass.
TEST(AnalyticsUtilsTest, FindsCharactersThatNeedEscaping) {
    struct Case {
        std::string text;
        bool invalid;
    } cases[] = {
        {"", false},
        {"plain text 123", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {"\x7f", false},
        {"say \"hi\"", true},
        {"C:\\dir", true},
        {"tab\there", true},
        {"line\n", true},
        {std::string("\b"), true},
        {std::string("\f"), true},
        {std::string("\r"), true},
        {std::string("\v"), true},
        {std::string("\x01"), true},
        {std::string("\x1f"), true},
        {std::string(1, '\0'), true},
    };
    // The single-byte control cases are built with std::string because a std::string made from a
    // const char* stops at NUL. A plain "\0" literal would therefore be empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AnalyticsUtils::hasInvalidChars(c.text), c.invalid);
    }
}

TEST(AnalyticsUtilsTest, EscapesIntoValidJSONThatDecodesToTheOriginal) {
    struct Case {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a/b", "a\\/b"},
        {"\"q\"", "\\\"q\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {"\v", "\\u000b"},
        {std::string(1, '\0'), "\\u0000"},
        {"\x1f", "\\u001f"},
        {"\x7f", "\x7f"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\\u0041", "\\\\u0041"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.escaped);
        const std::string escaped = AnalyticsUtils::escapeJSON(c.text);
        EXPECT_EQ(escaped, c.escaped);
        std::string decoded;
        ASSERT_TRUE(parsesAsString(escaped, &decoded));
        EXPECT_EQ(decoded, c.text);
        // isJSONStringContent must accept every string that escapeJSON produces.
        EXPECT_TRUE(AnalyticsUtils::isJSONStringContent(escaped));
    }
}

// All 128 ASCII byte values go into one string, with NUL appended last. The decoded escape must
// return the whole string unchanged.
TEST(AnalyticsUtilsTest, EveryByteEscapesToValidJSON) {
    std::string all;
    for (int b = 1; b < 128; ++b) {
        all += static_cast<char>(b);
    }
    all += std::string(1, '\0');
    std::string decoded;
    ASSERT_TRUE(parsesAsString(AnalyticsUtils::escapeJSON(all), &decoded));
    EXPECT_EQ(decoded, all);
}

// Each byte that is not part of a well-formed sequence becomes one replacement character, and
// scanning resumes at the next byte. So a three-byte surrogate gives three replacements, and the
// ASCII byte after a broken lead byte survives. Overlong forms, surrogates and code points past
// the highest are all ill-formed.
TEST(AnalyticsUtilsTest, IllFormedUTF8IsReplacedAndWellFormedKept) {
    const std::string r = "\xef\xbf\xbd";  // U+FFFD
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"ascii", "plain", "plain"},
        {"empty", "", ""},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x93\xb7"},
        {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"stray continuation byte",
         "a\x80"
         "b",
         "a" + r + "b"},
        {"lead byte cut at the end", "a\xe2\x82", "a" + r + r},
        {"overlong slash", "\xc0\xaf", r + r},
        {"overlong three-byte", "\xe0\x80\xaf", r + r + r},
        {"surrogate", "\xed\xa0\x80", r + r + r},
        {"past U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"never a lead byte", "\xff\xfe", r + r},
        {"lead followed by ascii", "\xc3(", r + "("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AnalyticsUtils::withValidUtf8(c.in), c.out);
    }
}

TEST(AnalyticsUtilsTest, CutNeverSplitsAnEscapeOrAUTF8Sequence) {
    const std::string euro = "\xe2\x82\xac";  // three bytes
    struct Case {
        const char* name;
        std::string escaped;
        std::size_t maxBytes;
        std::string expected;
    } cases[] = {
        {"short text is kept", "abc", 4, "abc"},
        {"exact length is kept", "abcd", 4, "abcd"},
        {"one over is cut", "abcde", 4, "abcd"},
        {"empty", "", 0, ""},
        {"cut inside two-byte escape", "abc\\\"", 4, "abc"},
        {"cut after two-byte escape", "ab\\\"x", 4, "ab\\\""},
        {"cut inside backslash escape", "abc\\\\d", 4, "abc"},
        {"cut inside unicode escape", "ab\\u001fz", 5, "ab"},
        {"cut after unicode escape", "ab\\u001fz", 8, "ab\\u001f"},
        {"cut inside UTF-8", "ab" + euro, 4, "ab"},
        {"cut after UTF-8", "ab" + euro + "c", 5, "ab" + euro},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string cut = AnalyticsUtils::cutEscapedText(c.escaped, c.maxBytes);
        EXPECT_EQ(cut, c.expected);
        // Every cut must still parse as string content, so no partial escape or sequence is left
        // at the end.
        EXPECT_TRUE(parsesAsString(cut, nullptr));
    }
}

TEST(AnalyticsUtilsTest, CutAt1024OfEscapedTextIsValidAtEveryOffset) {
    // Shift a run of escapes across the 1024-byte boundary so every cut position inside an
    // escape sequence and a UTF-8 sequence is met.
    const std::string awkward = std::string("\"\\\x01\v/") + "\xf0\x9f\x98\x80" + "\xc3\xa9";
    // Moving the start from 1010 to 1025 'x' bytes shifts the 1024 boundary across each byte of
    // the escaped run. The run holds escapes of two and six bytes and UTF-8 sequences of two and
    // four bytes.
    for (std::size_t shift = 0; shift < 16; ++shift) {
        SCOPED_TRACE(shift);
        std::string raw(1010 + shift, 'x');
        for (int i = 0; i < 20; ++i) raw += awkward;
        const std::string cut = AnalyticsUtils::cutEscapedText(AnalyticsUtils::escapeJSON(raw), 1024);
        EXPECT_LE(cut.size(), 1024u);
        // At most five bytes may be lost: that is the longest escape, six bytes, cut after its
        // fifth byte.
        EXPECT_GE(cut.size(), 1024u - 5);
        std::string decoded;
        ASSERT_TRUE(parsesAsString(cut, &decoded));
        // The decoded cut must be a prefix of the raw text, so bytes were dropped only from the
        // end.
        EXPECT_EQ(raw.compare(0, decoded.size(), decoded), 0);
    }
}

TEST(AnalyticsUtilsTest, RecognisesTextThatIsAlreadyJSONStringContent) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},     {"plain", true},    {"a\\nb", true},  {"\\u00e9", true}, {"\"", false},   {"end\\", false},
        {"\\x", false}, {"\\u00g1", false}, {"\\u12", false}, {"\t", false},     {"a\\\\", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AnalyticsUtils::isJSONStringContent(c.text), c.valid);
        EXPECT_EQ(parsesAsString(c.text, nullptr), c.valid);
    }
}

// All 20000 ids must be distinct and pass isUuidV4, and the variant character must take each of 8,
// 9, a and b. The two literals check that isUuidV4 itself rejects a wrong variant and a wrong
// version.
TEST(AnalyticsUtilsTest, UuidsAreVersion4AndDistinct) {
    std::set<std::string> seen;
    std::set<char> variants;
    for (int i = 0; i < 20000; ++i) {
        const std::string id = AnalyticsUtils::generate_uuid_v4();
        ASSERT_TRUE(testing::isUuidV4(id)) << id;
        // Index 19 is the first character of the fourth group in the 8-4-4-4-12 layout, which
        // holds the variant.
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20000u);
    EXPECT_FALSE(testing::isUuidV4("00000000-0000-4000-c000-000000000000"));
    EXPECT_FALSE(testing::isUuidV4("00000000-0000-3000-8000-000000000000"));
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
}

// When the source returns, seedFrom uses its value. When the source throws anything, whether a
// system_error, a runtime_error or a plain int, seedFrom must not throw and must give a different
// seed on each call. A generator reseeded from each source must still make 100 valid, distinct
// ids.
TEST(AnalyticsUtilsTest, UuidsNeedNoRandomDevice) {
    struct Case {
        const char* name;
        std::function<uint32_t()> source;
        std::optional<uint32_t> seed;  // the source's own answer, when it gives one
    };
    const Case cases[] = {
        {"the device answers", [] { return uint32_t{7}; }, 7u},
        {"no such device",
         []() -> uint32_t { throw std::system_error(ENOENT, std::generic_category(), "random_device"); }, std::nullopt},
        {"the device fails otherwise", []() -> uint32_t { throw std::runtime_error("read failed"); }, std::nullopt},
        {"something else is thrown", []() -> uint32_t { throw 1; }, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t first = 0;
        uint32_t second = 0;
        ASSERT_NO_THROW(first = AnalyticsUtils::seedFrom(c.source));
        ASSERT_NO_THROW(second = AnalyticsUtils::seedFrom(c.source));
        if (c.seed) {
            EXPECT_EQ(first, *c.seed);
        } else {
            // Two calls are compared because a fallback that repeated one value would give every
            // generator the same id sequence.
            EXPECT_NE(first, second) << "the fallback gives each generator a seed of its own";
        }
        ASSERT_NO_THROW(AnalyticsUtils::reseedUuidsForTest(c.source));
        std::set<std::string> seen;
        for (int i = 0; i < 100; ++i) {
            std::string id;
            ASSERT_NO_THROW(id = AnalyticsUtils::generate_uuid_v4());
            EXPECT_TRUE(testing::isUuidV4(id)) << id;
            seen.insert(id);
        }
        EXPECT_EQ(seen.size(), 100u);
    }
    // Later tests get a generator seeded as the client seeds its own.
    AnalyticsUtils::reseedUuidsForTest([] { return static_cast<uint32_t>(std::random_device()()); });
}

// Eight threads each make 2000 ids at once into their own vector, so only the generator is shared.
// The combined set must hold all 16000, with no id repeated across threads.
TEST(AnalyticsUtilsTest, UuidsFromSeveralThreadsAreDistinct) {
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::string>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            // Each thread writes only ids[t], and the outer vector was sized before any thread
            // started, so the test side needs no lock.
            for (int i = 0; i < kEach; ++i) ids[t].push_back(AnalyticsUtils::generate_uuid_v4());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> all;
    for (const auto& list : ids) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(AnalyticsUtilsTest, FixedTextsOfTheDesktopClient) {
    EXPECT_EQ(AnalyticsUtils::getCategory(), "DESKTOP");
    EXPECT_EQ(AnalyticsUtils::getDeviceModel(), "");
    const std::string platform = AnalyticsUtils::getPlatformOSString();
    // rfind with position 0 only matches at index 0, so it returns 0 exactly when the string
    // starts with the prefix. The second call must give the same string.
    EXPECT_EQ(platform.rfind("Mac-", 0), 0u) << platform;
    EXPECT_EQ(AnalyticsUtils::getPlatformOSString(), platform);
    EXPECT_TRUE(testing::isDottedVersion(AnalyticsUtils::getPlatformOSVersion()))
        << AnalyticsUtils::getPlatformOSVersion();
}

// Sets an environment variable for the life of the object. On destruction it puts back the earlier
// value, or removes the variable if it had none.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied into a std::string before setenv, which may invalidate the
        // pointer returned by getenv.
        if (const char* old = std::getenv(name)) {
            old_ = old;
            hadOld_ = true;
        }
        // The overwrite flag of 1 replaces any existing value.
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (hadOld_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }

private:
    std::string name_;
    std::string old_;
    // hadOld_ tells a variable that was unset apart from one set to empty text, so the destructor
    // can restore either state.
    bool hadOld_ = false;
};

TEST(AnalyticsUtilsTest, LocaleOfAnUnknownNameFallsBackToC) {
    // LC_ALL overrides the other locale variables. Given a name that no system provides, getLocale
    // must answer "C".
    ScopedEnv all("LC_ALL", "xx_NOWHERE.UTF-8");
    EXPECT_EQ(AnalyticsUtils::getLocale(), "C");
}

TEST(AnalyticsUtilsTest, LocaleFollowsTheEnvironment) {
    // A locale other than the fallback, and one every system has.
    ScopedEnv all("LC_ALL", "C.UTF-8");
    EXPECT_EQ(AnalyticsUtils::getLocale(), "C.UTF-8");
}

}  // namespace
}  // namespace analytics
