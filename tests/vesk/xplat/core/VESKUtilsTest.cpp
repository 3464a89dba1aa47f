#include "vesk/xplat/core/VESKUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/ErrorException.h"
#include "tests/support/TempDir.h"
#include "vesk/xplat/core/LogFile.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

using vesk::VESKUtils;

using testsupport::writeWholeFile;

// Collects the engine's log lines through the logging callback for one test.
class VESKUtilsTest : public ::testing::Test {
protected:
    void SetUp() override {
        vesk::LogFile::instance().resetForTest();
        lines().clear();
        veskSetLoggingCallback(
            [](vesk_log_level level, const char* message, const char*, const char*, int, void*) {
                lines().push_back(std::string(vesk::LogFile::vesk_log_levelAsString(level)) + " " + message);
            },
            nullptr);
    }
    void TearDown() override { vesk::LogFile::instance().resetForTest(); }

    static std::vector<std::string>& lines() {
        static std::vector<std::string> collected;
        return collected;
    }
};

// --- Wrappers ---

TEST_F(VESKUtilsTest, WrappersReturnTheResultOrTheFallback) {
    const platform::Error error(platform::kPOSIXErrorDomain, 2, {{platform::kLocalizedDescriptionKey, "gone"}});
    const std::string logged = "ERROR exceptionSafeWrapper caught exception: " + error.description();
    const struct {
        const char* name;
        std::function<vesk_error()> function;
        vesk_error result;
        std::vector<std::string> log;
    } rows[] = {
        {"result passes through", [] { return vesk_error{7}; }, 7, {}},
        {"platform exception is logged", [&]() -> vesk_error { throw platform::ErrorException(error); }, 1, {logged}},
        {"standard exception is swallowed", []() -> vesk_error { throw std::runtime_error("quiet"); }, 1, {}},
        {"anything thrown is swallowed", []() -> vesk_error { throw 42; }, 1, {}},
        {"empty function gives the fallback", std::function<vesk_error()>(), 1, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lines().clear();
        EXPECT_EQ(VESKUtils::exceptionSafeWrapperVeskErrror(1, row.function), row.result);
        EXPECT_EQ(lines(), row.log);
    }
}

TEST_F(VESKUtilsTest, EachWrapperKindCatchesAndLogsPlatformExceptions) {
    const platform::Error error(platform::kCocoaErrorDomain, 4);
    auto raise = [&error] { throw platform::ErrorException(error); };

    EXPECT_EQ(VESKUtils::exceptionSafeWrapperVeskInstance(nullptr,
                                                          [&]() -> std::shared_ptr<vesk::VeskEngine> {
                                                              raise();
                                                              return nullptr;
                                                          }),
              nullptr);
    static const char kFallback[] = "fallback";
    EXPECT_EQ(VESKUtils::exceptionSafeWrapperVeskString(kFallback,
                                                        [&]() -> const char* {
                                                            raise();
                                                            return "never";
                                                        }),
              kFallback);
    EXPECT_STREQ(VESKUtils::exceptionSafeWrapperVeskString(kFallback, [] { return "1.3.0.000"; }), "1.3.0.000");
    bool ran = false;
    VESKUtils::exceptionSafeWrapperVoid([&ran] { ran = true; });
    VESKUtils::exceptionSafeWrapperVoid(raise);
    VESKUtils::exceptionSafeWrapperVoid([] { throw std::logic_error("quiet"); });
    VESKUtils::exceptionSafeWrapperVoid(std::function<void()>());
    EXPECT_TRUE(ran);
    const std::vector<std::string> expected = {
        "ERROR exceptionSafeWrapper caught exception: " + error.description(),
        "ERROR exceptionSafeWrapper caught exception: " + error.description(),
        "ERROR exceptionSafeWrapperVoid caught exception: " + error.description(),
    };
    EXPECT_EQ(lines(), expected);
}

TEST_F(VESKUtilsTest, WrapperLogsNothingWhenErrorsAreNotWanted) {
    veskSetLoggingLevel(VESK_LOG_LEVEL_CRITICAL);
    VESKUtils::exceptionSafeWrapperVoid([] { throw platform::ErrorException(platform::Error("d", 1)); });
    EXPECT_TRUE(lines().empty());
}

// --- Time ---

TEST_F(VESKUtilsTest, DatesAreFormattedInUtcWithEnglishNames) {
    const struct {
        const char* name;
        time_t time;
        const char* format;
        const char* text;
    } rows[] = {
        {"http date", 784111777, "%a, %d %b %Y %H:%M:%S GMT", "Sun, 06 Nov 1994 08:49:37 GMT"},
        {"signing date", 1440938160, "%Y%m%d", "20150830"},
        {"signing stamp", 1440938160, "%Y%m%dT%H%M%SZ", "20150830T123600Z"},
        {"epoch", 0, "%a %b %d %Y", "Thu Jan 01 1970"},
        {"empty format", 0, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(VESKUtils::getDateFromFormatString(row.time, row.format), row.text);
    }
    EXPECT_EQ(VESKUtils::getTimeGMT(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    struct tm info {};
    VESKUtils::getTimeInfo(784111777, info);
    EXPECT_EQ(info.tm_hour, 8);
    EXPECT_EQ(info.tm_wday, 0);
}

TEST_F(VESKUtilsTest, LongFormattedDateIsNotCut) {
    const std::string format(3000, 'Y');
    EXPECT_EQ(VESKUtils::getDateFromFormatString(0, format), format);
}

TEST_F(VESKUtilsTest, ClockFunctionsAgreeWithTheSystemClock) {
    const int64_t before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const int64_t now = VESKUtils::getTime();
    const int64_t after =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_EQ(VESKUtils::oneSecond(), 1000);
    const int64_t ago = VESKUtils::timeThisManySecondsAgo(10);
    EXPECT_LE(ago, VESKUtils::getTime() - 10000);
    EXPECT_GE(ago, before - 10000);
    EXPECT_LE(VESKUtils::getTimeInSecs() * 1000, VESKUtils::getTime());
    VESKUtils::sleepMillis(0);
    VESKUtils::sleepMillis(-5);
    VESKUtils::sleepMillis(1);
}

TEST_F(VESKUtilsTest, DatesWithinTwoSeconds) {
    const time_t big = static_cast<time_t>(std::numeric_limits<int32_t>::max());
    const struct {
        const char* name;
        time_t a;
        time_t b;
        bool within;
        bool warns;
    } rows[] = {
        {"equal", 100, 100, true, false},
        {"one second later", 101, 100, true, false},
        {"one second earlier", 100, 101, true, false},
        {"two seconds later", 102, 100, false, false},
        {"two seconds earlier", 100, 102, false, false},
        {"largest 32-bit difference", big, 0, false, false},
        {"one past 32 bits", big + 1, 0, false, true},
        {"one past 32 bits below", 0, big + 2, false, true},
        {"beyond 64 bits", std::numeric_limits<time_t>::max(), -1, false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        lines().clear();
        EXPECT_EQ(VESKUtils::datesAreWithinTwoSeconds(row.a, row.b), row.within);
        ASSERT_EQ(lines().size(), row.warns ? 1u : 0u);
        if (row.warns) {
            const std::string prefix = "WARN Failed to get time difference between " + std::to_string(row.a) + " and " +
                                       std::to_string(row.b) + " Reason: ";
            EXPECT_EQ(lines()[0].rfind(prefix, 0), 0u) << lines()[0];
        }
    }
}

// --- Numbers and text ---

TEST_F(VESKUtilsTest, ExponentialMovingAverage) {
    const struct {
        double average;
        long period;
        double sample;
        long elapsed;
        double result;
    } rows[] = {
        {100, 1500, 200, 300, 120},
        {100, 1500, 200, 1500, 200},
        {100, 1500, 200, 9000, 200},
        {100, 1500, 200, 0, 100},
        {100, 1500, 200, 1499, 100 + 100.0 * 1499 / 1500},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.elapsed);
        EXPECT_DOUBLE_EQ(VESKUtils::exponentialMovingAverage(row.average, row.period, row.sample, row.elapsed),
                         row.result);
    }
}

TEST_F(VESKUtilsTest, RemoveTrailingSlashRemovesOneAtMost) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"a/b/", "a/b"}, {"a/b//", "a/b/"}, {"a/b", "a/b"}, {"", ""}, {"/", ""}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(VESKUtils::removeTrailingSlash(row.in), row.out);
    }
}

TEST_F(VESKUtilsTest, HexAndSha256) {
    EXPECT_EQ(VESKUtils::hexStr({}), "");
    EXPECT_EQ(VESKUtils::hexStr({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    const struct {
        std::string text;
        const char* digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(VESKUtils::sha256(row.text), row.digest);
    }
    // Every byte of the text is hashed, NUL bytes included.
    EXPECT_NE(VESKUtils::sha256(std::string("a\0b", 3)), VESKUtils::sha256("a"));
}

TEST_F(VESKUtilsTest, HmacMatchesTheRfc4231Vectors) {
    const std::string key131(131, '\xaa');
    const struct {
        const char* name;
        std::string key;
        std::string data;
        const char* mac;
    } rows[] = {
        {"case 1", std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 6: key longer than a block", key131, "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<uint8_t> keyBytes(row.key.begin(), row.key.end());
        const std::vector<uint8_t> dataBytes(row.data.begin(), row.data.end());
        EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_impl(row.key, row.data, true)), row.mac);
        EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_impl(keyBytes, dataBytes, true)), row.mac);
        EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_impl(row.key.data(), row.key.size(), row.data.data(),
                                                            row.data.size(), true)),
                  row.mac);
        EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_pfimpl(row.key, row.data, true)), row.mac);
    }
    EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_impl("Jefe", "what do ya want for nothing?", true)),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Without the key the digest is the plain SHA-256 of the message.
    EXPECT_EQ(VESKUtils::hexStr(VESKUtils::hmac256_impl("ignored", "abc", false)), VESKUtils::sha256("abc"));
    EXPECT_EQ(VESKUtils::hmac256_impl(nullptr, 0, nullptr, 0, true).size(), 32u);
}

// The signing key of AWS Signature Version 4 chains HMACs with raw 32-byte keys.
TEST_F(VESKUtilsTest, HmacTakesRawDigestsAsKeys) {
    auto step = [](const std::vector<uint8_t>& key, const std::string& text) {
        return VESKUtils::hmac256_impl(key, text, true);
    };
    const std::string secret = "AWS4wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    const auto date = VESKUtils::hmac256_impl(secret, "20150830", true);
    const auto region = step(date, "us-east-1");
    const auto service = step(region, "iam");
    const auto signing = step(service, "aws4_request");
    EXPECT_EQ(VESKUtils::hexStr(signing), "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
}

// --- Digests and encodings ---

TEST_F(VESKUtilsTest, Md5AndBase64MatchTheRfcVectors) {
    const struct {
        std::string text;
        const char* hex;
        const char* base64;
    } md5Rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg=="},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "kAFQmDzST7DWlj99KOF/cg=="},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "+WtpfXy3k41SWi8xqvFh0A=="},
    };
    for (const auto& row : md5Rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(VESKUtils::stringMD5(row.text, false), row.hex);
        EXPECT_EQ(VESKUtils::stringMD5(row.text, true), row.base64);
    }
    const struct {
        const char* in;
        const char* out;
    } base64Rows[] = {{"", ""},
                      {"f", "Zg=="},
                      {"fo", "Zm8="},
                      {"foo", "Zm9v"},
                      {"foob", "Zm9vYg=="},
                      {"fooba", "Zm9vYmE="},
                      {"foobar", "Zm9vYmFy"}};
    for (const auto& row : base64Rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(VESKUtils::base64EncodeString(row.in), row.out);
    }
    EXPECT_EQ(VESKUtils::base64EncodeString(std::string(100, 'x')).find('\n'), std::string::npos);
}

TEST_F(VESKUtilsTest, FileMd5ReadsTheWholeFile) {
    testsupport::TempDir dir;
    writeWholeFile(dir / "empty", "");
    writeWholeFile(dir / "abc", "abc");
    // Two full blocks and one byte: the block boundary must not lose or repeat bytes.
    const std::string big(2 * 1048576 + 1, 'z');
    writeWholeFile(dir / "big", big);
    EXPECT_EQ(VESKUtils::fileMD5((dir / "empty").string(), false), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(VESKUtils::fileMD5((dir / "abc").string(), true), "kAFQmDzST7DWlj99KOF/cg==");
    EXPECT_EQ(VESKUtils::fileMD5((dir / "big").string(), false), VESKUtils::stringMD5(big, false));
    lines().clear();
    EXPECT_EQ(VESKUtils::fileMD5((dir / "missing").string(), false), "");
    EXPECT_EQ(lines(), (std::vector<std::string>{"WARN MacVESKUtils:fileMD5 - file " + (dir / "missing").string() +
                                                 " does not exist"}));
}

TEST_F(VESKUtilsTest, UriEncodeEscapesAllButUnreservedCharacters) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"a b", "a%20b"},
        {"<>\"{}|\\^`", "%3C%3E%22%7B%7D%7C%5C%5E%60"},
        {"\xc3\xa9", "%C3%A9"},
        {"photos/2024 trip.jpg", "photos%2F2024%20trip.jpg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(VESKUtils::uriEncode(row.in), row.out);
    }
}

// --- URLs ---

TEST_F(VESKUtilsTest, ParseSplitsUrls) {
    const struct {
        const char* url;
        const char* host;
        const char* path;
        const char* query;
        bool hasHost;
    } rows[] = {
        {"https://example.com", "example.com", "/", "", true},
        {"https://example.com/", "example.com", "/", "", true},
        {"https://example.com/a/b?x=1&y=2", "example.com", "/a/b", "x=1&y=2", true},
        {"https://example.com?x=1", "example.com", "/", "x=1", true},
        {"https://example.com:8443/p", "example.com", "/p", "", true},
        {"https://user:pw@example.com/p", "example.com", "/p", "", true},
        {"http://[::1]:8080/p", "::1", "/p", "", true},
        {"https://example.com/a%20b/c%2Fd?q=%20", "example.com", "/a b/c/d", "q=%20", true},
        {"https://example.com/p#frag?no", "example.com", "/p", "", true},
        {"https://example.com/p?", "example.com", "/p", "", true},
        {"file:///tmp/x", "", "/tmp/x", "", false},
        {"mailto:someone@example.com", "", "someone@example.com", "", false},
        {"not a url", "", "/", "", false},
        {"/relative/path", "", "/", "", false},
        {"", "", "/", "", false},
        {"https://exa mple.com/", "", "/", "", false},
        {"https://[::1/p", "", "/", "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        std::string host = "stale";
        std::string path = "stale";
        std::string query = "stale";
        EXPECT_TRUE(VESKUtils::parse(row.url, host, path, query));
        EXPECT_EQ(host, row.host);
        EXPECT_EQ(path, row.path);
        EXPECT_EQ(query, row.query);
        std::string onlyHost = "unchanged";
        EXPECT_EQ(VESKUtils::getHostFromURL(row.url, onlyHost), row.hasHost);
        EXPECT_EQ(onlyHost, row.hasHost ? std::string(row.host) : std::string("unchanged"));
    }
}

TEST_F(VESKUtilsTest, HostHeaderCarriesThePortUnlessItIsTheSchemesDefault) {
    const struct {
        const char* url;
        bool hasHost;
        const char* hostHeader;
    } rows[] = {
        {"https://example.com/p", true, "example.com"},
        {"https://example.com:443/p", true, "example.com"},
        {"HTTPS://example.com:443/p", true, "example.com"},
        {"https://example.com:80/p", true, "example.com:80"},
        {"http://example.com:80/p", true, "example.com"},
        {"http://example.com:443/p", true, "example.com:443"},
        {"http://127.0.0.1:8080/bucket/key?partNumber=1", true, "127.0.0.1:8080"},
        {"http://user:pw@127.0.0.1:9000", true, "127.0.0.1:9000"},
        {"http://example.com:/p", true, "example.com"},
        {"http://[::1]:8080/p", true, "[::1]:8080"},
        {"http://[::1]/p", true, "[::1]"},
        {"file:///tmp/x", false, "unchanged"},
        {"not a url", false, "unchanged"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        std::string hostHeader = "unchanged";
        EXPECT_EQ(VESKUtils::getHostHeaderFromURL(row.url, hostHeader), row.hasHost);
        EXPECT_EQ(hostHeader, row.hostHeader);
    }
}

TEST_F(VESKUtilsTest, UrlForLogsHasNoQueryNoFragmentAndNoCredentials) {
    const struct {
        const char* url;
        const char* logged;
    } rows[] = {
        {"https://example.com/a?token=SECRET", "https://example.com/a"},
        {"https://example.com/a#access_token=SECRET", "https://example.com/a"},
        {"https://example.com?sig=SECRET", "https://example.com"},
        {"https://user:SECRET@example.com/a", "https://example.com/a"},
        {"https://user:SECRET@example.com", "https://example.com"},
        {"https://example.com/a/b@c", "https://example.com/a/b@c"},
        {"https://example.com/a", "https://example.com/a"},
        {"not a url?SECRET", "not a url"},
        {"", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(VESKUtils::urlWithoutQuery(row.url), row.logged);
    }
}

// The engine's stripper of error bodies is the platform's one stripper of error texts: the shapes
// it knows stand in URLRedactionTest; here, that the engine's texts get all of them.
TEST_F(VESKUtilsTest, ErrorBodiesForLogsAndErrorTextsCarryNoCredentials) {
    const struct {
        const char* name;
        const char* body;
        const char* shown;
    } rows[] = {
        {"S3 canonical request",
         "<CanonicalRequest>PUT\n/b/k\npartNumber=1\nhost:127.0.0.1:9000\nx-amz-security-token:SECRET/TOKEN+=\n\n"
         "host;x-amz-security-token</CanonicalRequest><SignatureProvided>abc123</SignatureProvided>",
         "<CanonicalRequest>PUT\n/b/k\npartNumber=1\nhost:127.0.0.1:9000\nx-amz-security-token:[hidden]\n\n"
         "host;x-amz-security-token</CanonicalRequest><SignatureProvided>[hidden]</SignatureProvided>"},
        {"headers echoed in JSON", "{\"Authorization\": \"Bearer SECRET\"}", "{\"Authorization\": \"[hidden]\"}"},
        {"a URL", "<Url>http:/u:SECRET@a.blob/c?sv=2020&sig=SECRET</Url>", "<Url>http:/a.blob/c</Url>"},
        {"nothing secret", "<Error><Code>NoSuchUpload</Code></Error>", "<Error><Code>NoSuchUpload</Code></Error>"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(VESKUtils::withoutCredentials(row.body), row.shown);
    }
}

// --- Files ---

TEST_F(VESKUtilsTest, CreateOutputFileCreatesOrEmpties) {
    testsupport::TempDir dir;
    writeWholeFile(dir / "full", "old content");
    std::filesystem::create_directory(dir / "folder");
    const struct {
        const char* name;
        std::string path;
        vesk_error code;
        std::string text;
    } rows[] = {
        {"new file", (dir / "new").string(), 0, ""},
        {"existing file is emptied", (dir / "full").string(), 0, ""},
        {"a directory", (dir / "folder").string(), 16,
         "Invalid Output File, File path '" + (dir / "folder").string() + "' is a directory"},
        {"missing parent", (dir / "none" / "x").string(), 37,
         "Parent folder does not exist, File creation failed. Path: '" + (dir / "none" / "x").string() +
             "' Error: 'No such file or directory' ParentDirectory: 'FALSE'"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string text;
        EXPECT_EQ(VESKUtils::createOutputFile(row.path, text), row.code);
        EXPECT_EQ(text, row.text);
        if (row.code == 0) {
            EXPECT_TRUE(std::filesystem::is_regular_file(row.path));
            EXPECT_EQ(std::filesystem::file_size(row.path), 0u);
        }
    }
}

TEST_F(VESKUtilsTest, DeleteOutputFileAlwaysAnswersZero) {
    testsupport::TempDir dir;
    writeWholeFile(dir / "f", "x");
    EXPECT_TRUE(VESKUtils::fileExists((dir / "f").string()));
    EXPECT_EQ(VESKUtils::deleteOutputFile((dir / "f").string()), 0);
    EXPECT_FALSE(VESKUtils::fileExists((dir / "f").string()));
    EXPECT_TRUE(lines().empty());
    EXPECT_EQ(VESKUtils::deleteOutputFile((dir / "f").string()), 0);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0].rfind("WARN Failed to delete output file: ", 0), 0u);
}

// What stands at an output path that is not a regular file, made inside `dir`, and the check that
// it is still there as it was.
struct NotARegularFile {
    const char* name;
    std::string path;
    std::function<void()> expectUntouched;
};

std::vector<NotARegularFile> notRegularFiles(const testsupport::TempDir& dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "folder");
    writeWholeFile(dir / "folder" / "inside", "kept");
    writeWholeFile(dir / "target", "kept");
    fs::create_directory_symlink(dir / "folder", dir / "link-to-folder");
    fs::create_symlink(dir / "target", dir / "link-to-file");
    fs::create_symlink(dir / "absent", dir / "link-to-nothing");
    EXPECT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto folderKept = [&dir] { EXPECT_EQ(testsupport::readWholeFile(dir / "folder" / "inside"), "kept"); };
    auto targetKept = [&dir] { EXPECT_EQ(testsupport::readWholeFile(dir / "target"), "kept"); };
    return {
        {"a folder", (dir / "folder").string(), folderKept},
        {"a folder named with a final \".\"", (dir / "folder" / ".").string(), folderKept},
        {"a link to a folder", (dir / "link-to-folder").string(),
         [&dir, folderKept] {
             EXPECT_TRUE(fs::is_symlink(dir / "link-to-folder"));
             folderKept();
         }},
        {"a link to a file", (dir / "link-to-file").string(),
         [&dir, targetKept] {
             EXPECT_TRUE(fs::is_symlink(dir / "link-to-file"));
             targetKept();
         }},
        {"a link to nothing", (dir / "link-to-nothing").string(),
         [&dir] {
             EXPECT_TRUE(fs::is_symlink(dir / "link-to-nothing"));
             EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "absent")));
         }},
        {"a FIFO", (dir / "fifo").string(), [&dir] { EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "fifo"))); }},
    };
}

TEST_F(VESKUtilsTest, CreateOutputFileRefusesWhatIsNotARegularFileWithoutWaiting) {
    testsupport::TempDir dir;
    for (const NotARegularFile& row : notRegularFiles(dir)) {
        SCOPED_TRACE(row.name);
        std::string text;
        auto created = std::async(std::launch::async, [&] { return VESKUtils::createOutputFile(row.path, text); });
        // Only an open that waits for a reader comes near this.
        const bool answered = created.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the creation waited for a reader";
        if (!answered) {
            // Lets the waiting open go, so that the test can end.
            const int reader = ::open(row.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            created.wait();
            if (reader >= 0) ::close(reader);
        }
        EXPECT_EQ(created.get(), VESK_ERROR_INVALID_OUTPUT_FILE) << text;
        row.expectUntouched();
    }
}

TEST_F(VESKUtilsTest, DeleteOutputFileRemovesNothingButARegularFile) {
    testsupport::TempDir dir;
    for (const NotARegularFile& row : notRegularFiles(dir)) {
        SCOPED_TRACE(row.name);
        lines().clear();
        EXPECT_EQ(VESKUtils::deleteOutputFile(row.path), 0);
        row.expectUntouched();
        ASSERT_EQ(lines().size(), 1u);
        EXPECT_EQ(lines()[0].rfind("WARN Failed to delete output file: ", 0), 0u);
    }
}

// A download deletes only the file it made: one that has taken its path since stays.
TEST_F(VESKUtilsTest, DeleteOutputFileLeavesAFileThatTookTheMadeOnesPlace) {
    testsupport::TempDir dir;
    const std::string path = (dir / "out").string();
    std::string text;
    VESKUtils::FileIdentity made;
    ASSERT_EQ(VESKUtils::createOutputFile(path, text, &made), 0) << text;
    ASSERT_EQ(VESKUtils::regularFileIdentity(path).value_or(VESKUtils::FileIdentity{}).inode, made.inode);
    // Made while the first still exists, so the two cannot share an inode.
    writeWholeFile(dir / "other", "the user's");
    std::filesystem::rename(dir / "other", path);
    EXPECT_EQ(VESKUtils::deleteOutputFile(path, made), 0);
    EXPECT_EQ(testsupport::readWholeFile(path), "the user's");

    ASSERT_EQ(VESKUtils::createOutputFile(path, text, &made), 0) << text;
    EXPECT_EQ(VESKUtils::deleteOutputFile(path, made), 0);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(VESKUtilsTest, FileSizeAndModificationDate) {
    testsupport::TempDir dir;
    writeWholeFile(dir / "f", "12345");
    struct timespec times[2] = {{1700000000, 0}, {1700000000, 999999999}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
    uint64_t size = 0;
    long modified = 0;
    std::shared_ptr<vesk::VeskError> error;
    EXPECT_TRUE(VESKUtils::getFileSizeAndModificationDate((dir / "f").string(), size, modified, error));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(modified, 1700000000);
    EXPECT_EQ(error, nullptr);

    size = 77;
    modified = 88;
    EXPECT_FALSE(VESKUtils::getFileSizeAndModificationDate((dir / "missing").string(), size, modified, error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getCode(), 100260);
    EXPECT_EQ(size, 77u);
    EXPECT_EQ(modified, 88);
}

}  // namespace
