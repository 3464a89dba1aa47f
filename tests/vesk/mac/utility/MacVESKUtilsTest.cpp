#include "vesk/mac/utility/MacVESKUtils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto/Md5.h"
#include "platform/foundation/ErrnoTranslation.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"

namespace {

using platform::Error;
using Info = std::map<std::string, std::string>;

const char* kDesc = platform::kLocalizedDescriptionKey;
const char* kReason = platform::kLocalizedFailureReasonKey;

struct ConversionCase {
    const char* name;
    std::string domain;
    long code;
    Info userInfo;
    vesk_error expected;
};

TEST(MacVESKUtilsTest, CreateErrorConversionTable) {
    const std::string cf = platform::kCFNetworkErrorDomain;
    const std::string posix = platform::kPOSIXErrorDomain;
    const std::string os = platform::kOSStatusErrorDomain;
    const std::string eai = platform::kCFGetAddrInfoFailureKey;
    const ConversionCase cases[] = {
        {"reset by peer", posix, 54, {}, 32},
        {"broken pipe", posix, 32, {}, 32},
        {"not connected", posix, 57, {}, 32},
        {"refused", posix, 61, {}, 32},
        {"no route", posix, 65, {}, 32},
        {"no such file", posix, 2, {}, 100002},
        {"timed out is not a network error", posix, 60, {}, 100060},
        {"net unreachable is not a network error", posix, 51, {}, 100051},
        {"untrusted root", os, -9812, {}, 21},
        {"not verified by root", os, -9813, {}, 100000},
        {"untrusted root needs the exact domain", "nsosstatuserrordomain", -9812, {}, 100000},
        {"connection lost", cf, -1005, {}, 32},
        {"cfnetwork domain ignores case", "KCFERRORDOMAINCFNETWORK", -1005, {}, 32},
        {"host unknown, try again", cf, 2, {{eai, "2"}}, 32},
        {"host unknown, no name", cf, 2, {{eai, "8"}}, 32},
        {"host unknown, other resolver code", cf, 2, {{eai, "1"}}, 100002},
        {"host unknown, no resolver code", cf, 2, {}, 100002},
        {"host not found", cf, 1, {{eai, "8"}}, 100001},
        {"cfnetwork bad url", cf, 305, {}, 100305},
        {"cocoa file error", platform::kCocoaErrorDomain, 260, {}, 100260},
        {"negative url error", platform::kURLErrorDomain, -1001, {}, 100000},
        {"zero code", "SomeDomain", 0, {}, 100000},
        {"code beyond 32 bits saturates", "SomeDomain", 5000000000L, {}, INT32_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Error converted = MacVESKUtils::createError(Error(c.domain, c.code, c.userInfo));
        EXPECT_EQ(converted.domain(), MacVESKUtils::kLibraryErrorDomain);
        EXPECT_EQ(converted.code(), c.expected);
        EXPECT_EQ(converted.userInfoValue(kDesc), vesk::vesk_errorAsString(c.expected));
    }
}

TEST(MacVESKUtilsTest, TranslatedLinuxErrnoReachesTheSameEngineCodes) {
    const struct {
        int linuxErrno;
        vesk_error expected;
    } cases[] = {
        {ECONNRESET, 32}, {ECONNREFUSED, 32},  {ENOTCONN, 32},   {EHOSTUNREACH, 32},
        {EPIPE, 32},      {ETIMEDOUT, 100060}, {ENOENT, 100002}, {ENOSPC, 100028},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linuxErrno);
        EXPECT_EQ(MacVESKUtils::createError(platform::posixError(c.linuxErrno)).code(), c.expected);
    }
}

TEST(MacVESKUtilsTest, FailureReasonNamesDomainCodeTextAndReason) {
    const Error withReason(platform::kPOSIXErrorDomain, 54, {{kReason, "peer went away"}});
    EXPECT_EQ(MacVESKUtils::createError(withReason).userInfoValue(kReason),
              "(NSPOSIXErrorDomain 54) Connection reset by peer. peer went away");
    const Error withoutReason(platform::kOSStatusErrorDomain, -9812);
    EXPECT_EQ(MacVESKUtils::createError(withoutReason).userInfoValue(kReason),
              "(NSOSStatusErrorDomain -9812) SSL valid cert chain, untrusted root. (null)");
    const Error cocoa(platform::kCocoaErrorDomain, 4, {{kDesc, "The file is gone."}});
    EXPECT_EQ(MacVESKUtils::createError(cocoa).userInfoValue(kReason),
              "(NSCocoaErrorDomain 4) The file is gone. (null)");
}

TEST(MacVESKUtilsTest, LibraryErrorIsReturnedAsItIs) {
    const Error library("vesk library error", 7, {{"anything", "kept"}});
    EXPECT_EQ(MacVESKUtils::createError(library), library);
    const Error http(MacVESKUtils::kHttpStatusErrorDomain, 404, {{kReason, "r"}});
    EXPECT_EQ(MacVESKUtils::createNSErrorForHTTPError(http), http);
}

TEST(MacVESKUtilsTest, OriginalUserInfoIsKeptOnlyWhenThereIsSome) {
    const Error bare(platform::kPOSIXErrorDomain, 2);
    const Error converted = MacVESKUtils::createError(bare);
    EXPECT_EQ(converted.userInfo().size(), 2u);
    EXPECT_EQ(converted.userInfo().count(MacVESKUtils::kOriginalUserInfoKey), 0u);
    EXPECT_EQ(MacVESKUtils::formatError(converted),
              "Platform Status. (NSPOSIXErrorDomain 2) No such file or directory. (null).");

    const Error rich(platform::kPOSIXErrorDomain, 2, {{"b", "2"}, {"a", "1"}});
    const Error richConverted = MacVESKUtils::createError(rich);
    EXPECT_EQ(richConverted.userInfoValue(MacVESKUtils::kOriginalUserInfoKey), "{a=1,b=2}");
    EXPECT_EQ(MacVESKUtils::formatError(richConverted),
              "Platform Status. (NSPOSIXErrorDomain 2) No such file or directory. (null). ({a=1,b=2})");
    // The third part comes from the given error itself, so a not yet converted one has none.
    EXPECT_EQ(MacVESKUtils::formatError(rich),
              "Platform Status. (NSPOSIXErrorDomain 2) No such file or directory. (null).");
}

TEST(MacVESKUtilsTest, FormatErrorFillsMissingTexts) {
    const Error noTexts(MacVESKUtils::kLibraryErrorDomain, 7);
    EXPECT_EQ(MacVESKUtils::formatError(noTexts), "No Description. Reason Unknown.");
    const Error onlyOriginal(MacVESKUtils::kLibraryErrorDomain, 7, {{MacVESKUtils::kOriginalUserInfoKey, "{x=y}"}});
    EXPECT_EQ(MacVESKUtils::formatError(onlyOriginal), "No Description. Reason Unknown. ({x=y})");
}

TEST(MacVESKUtilsTest, HttpErrorConversion) {
    const Error fromPlatform("NSURLErrorDomain", 503, {{kReason, "busy"}, {MacVESKUtils::kResponseBodyKey, "b"}});
    const Error http = MacVESKUtils::createNSErrorForHTTPError(fromPlatform);
    EXPECT_EQ(http.domain(), MacVESKUtils::kHttpStatusErrorDomain);
    EXPECT_EQ(http.code(), 503);
    EXPECT_EQ(http.userInfoValue(kDesc), "HTTP Status 5xx (Server Error)");
    EXPECT_EQ(http.userInfoValue(kReason),
              "(NSURLErrorDomain 503) The operation couldn't be completed. "
              "(NSURLErrorDomain error 503.) busy");
    EXPECT_TRUE(MacVESKUtils::isHttpError(http));
    EXPECT_FALSE(MacVESKUtils::isHttpError(Error("vesk library http status", 503)));

    const Error made = MacVESKUtils::createHTTPError(404, "missing");
    EXPECT_EQ(made.userInfo(), (Info{{kDesc, "HTTP Status 4xx (Client Error)"}, {kReason, "missing"}}));

    const Error withBody(MacVESKUtils::kHttpStatusErrorDomain, 416,
                         {{kReason, "range"}, {MacVESKUtils::kResponseBodyKey, "<body/>"}});
    auto ptr = MacVESKUtils::createHTTPErrorPtrFromNSError(withBody);
    EXPECT_EQ(ptr->getHTTPStatus(), 416);
    EXPECT_EQ(ptr->getMessage(), "range");
    EXPECT_EQ(ptr->getResponseBody(), "<body/>");
    auto bare = MacVESKUtils::createHTTPErrorPtrFromNSError(Error(MacVESKUtils::kHttpStatusErrorDomain, 500));
    EXPECT_EQ(bare->getMessage(), "");
    EXPECT_EQ(bare->getResponseBody(), "");
    auto direct = MacVESKUtils::createHTTPErrorPtr(401, "denied");
    EXPECT_EQ(direct->getShortFormattedString(), "401, denied");
    EXPECT_EQ(direct->getResponseBody(), "");
}

TEST(MacVESKUtilsTest, ExtraReasonIsAppendedToTheConvertedReason) {
    const Error extra =
        MacVESKUtils::createError(Error(platform::kPOSIXErrorDomain, 61), "Couldn't open read stream for request");
    EXPECT_EQ(extra.code(), 32);
    EXPECT_EQ(
        extra.userInfo(),
        (Info{{kDesc, "Network Error"},
              {kReason, "(NSPOSIXErrorDomain 61) Connection refused. (null) Couldn't open read stream for request"}}));
    const Error library = MacVESKUtils::createError(VESK_ERROR_TIMEOUT, "slow");
    EXPECT_EQ(MacVESKUtils::createError(library, "more").userInfoValue(kReason), "slow more");

    auto vesk = MacVESKUtils::createVeskError(Error(platform::kPOSIXErrorDomain, 61), "extra");
    EXPECT_EQ(vesk->getCode(), 32);
    EXPECT_EQ(vesk->getMessage(), "Network Error. (NSPOSIXErrorDomain 61) Connection refused. (null) extra.");
}

TEST(MacVESKUtilsTest, ExceptionsBecomeOperationErrors) {
    const Error fromNames = MacVESKUtils::createErrorWithException("NSFileHandleOperationException", "disk full");
    EXPECT_EQ(fromNames.code(), 19);
    EXPECT_EQ(fromNames.userInfo(),
              (Info{{kDesc, "VESK Operation Error"}, {kReason, "NSFileHandleOperationException disk full"}}));
    const Error fromStd = MacVESKUtils::createErrorWithException(std::runtime_error("boom"));
    EXPECT_EQ(fromStd.userInfoValue(kReason), "std::runtime_error boom");
    auto vesk = MacVESKUtils::createVeskErrorWithException(std::runtime_error("boom"));
    EXPECT_EQ(vesk->getCode(), 19);
    EXPECT_EQ(vesk->getMessage(), "VESK Operation Error. std::runtime_error boom.");
}

TEST(MacVESKUtilsTest, VeskErrorsCarryTheFormattedText) {
    auto direct = MacVESKUtils::createVeskError(VESK_ERROR_INVALID_OUTPUT_FILE, "cannot write");
    EXPECT_EQ(direct->getCode(), 16);
    EXPECT_EQ(direct->getMessage(), "cannot write");
    auto converted = MacVESKUtils::createVeskError(Error(platform::kOSStatusErrorDomain, -9812, {{"k", "v"}}));
    EXPECT_EQ(converted->getCode(), 21);
    EXPECT_EQ(converted->getMessage(),
              "Unknown (Untrusted) Server Certificate. (NSOSStatusErrorDomain -9812) SSL valid "
              "cert chain, untrusted root. (null). ({k=v})");
}

// Tokens in a URL's query (and passwords in its user part) must never reach a client-visible
// error text, whichever field of the platform error carried the URL.
TEST(MacVESKUtilsTest, NoErrorTextCarriesAUrlQuery) {
    const std::string url =
        "https://user:hunter2@storage.example/upload/part?X-Token=SECRET123&sig=SECRET456#SECRETFRAG";
    const Error platformError(platform::kURLErrorDomain, -1001,
                              {{kDesc, "The request to " + url + " timed out."},
                               {kReason, "Could not reach \"" + url + "\""},
                               {platform::kURLErrorFailingURLStringErrorKey, url},
                               {MacVESKUtils::kResponseBodyKey, "body"}});
    std::vector<std::pair<std::string, std::string>> texts;
    const Error converted = MacVESKUtils::createError(platformError);
    for (const auto& [k, v] : converted.userInfo()) {
        texts.emplace_back("createError " + k, v);
    }
    texts.emplace_back("formatError", MacVESKUtils::formatError(converted));
    texts.emplace_back("getErrorDescription", MacVESKUtils::getErrorDescription(platformError));
    texts.emplace_back("createVeskError", MacVESKUtils::createVeskError(platformError)->getMessage());
    texts.emplace_back("createVeskError extra",
                       MacVESKUtils::createVeskError(platformError, "at " + url)->getMessage());
    texts.emplace_back("createError code",
                       MacVESKUtils::createError(VESK_ERROR_NETWORK, "to " + url).userInfoValue(kReason));
    texts.emplace_back("createVeskError code", MacVESKUtils::createVeskError(VESK_ERROR_NETWORK, url)->getMessage());
    const Error http = MacVESKUtils::createNSErrorForHTTPError(platformError);
    for (const auto& [k, v] : http.userInfo()) {
        texts.emplace_back("createNSErrorForHTTPError " + k, v);
    }
    texts.emplace_back("createHTTPErrorPtr", MacVESKUtils::createHTTPErrorPtr(500, url)->getMessage());
    texts.emplace_back("createHTTPErrorPtrFromNSError", MacVESKUtils::createHTTPErrorPtrFromNSError(
                                                            MacVESKUtils::createNSErrorForHTTPError(platformError))
                                                            ->getMessage());
    for (const auto& [name, text] : texts) {
        SCOPED_TRACE(name + ": " + text);
        EXPECT_EQ(text.find("SECRET"), std::string::npos);
        EXPECT_EQ(text.find("hunter2"), std::string::npos);
    }
    // The URL itself stays readable.
    EXPECT_NE(MacVESKUtils::formatError(converted).find("https://storage.example/upload/part"), std::string::npos);
}

TEST(MacVESKUtilsTest, CFNetworkAndOSStatusTexts) {
    const struct {
        int64_t code;
        const char* text;
    } cf[] = {
        {-1005, "Network Connection Lost."},
        {1, "Host Not Found."},
        {2, "Host Unknown."},
        {300, "HTTP Unsupported Authentication Type."},
        {305, "HTTP Bad URL."},
        {311, "HTTPS Proxy Failure - Unexpected response to CONNECT Method."},
        {0, "Unmapped CFNetwork Error Code."},
        {312, "Unmapped CFNetwork Error Code."},
        {-1, "Unmapped CFNetwork Error Code."},
    };
    for (const auto& c : cf) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(formatCFNetworkErrorCode(c.code), c.text);
    }
    for (int64_t code = -9848; code <= -9800; ++code) {
        SCOPED_TRACE(code);
        EXPECT_NE(formatOSErrorCode(code), "Unmapped OS Error Code.");
        EXPECT_EQ(formatOSErrorCode(code).rfind("SSL ", 0), 0u);
    }
    EXPECT_EQ(formatOSErrorCode(-9812), "SSL valid cert chain, untrusted root.");
    EXPECT_EQ(formatOSErrorCode(-9841), "SSL peer cert is valid, or was ignored if verification disabled.");
    EXPECT_EQ(formatOSErrorCode(-9848), "SSL configuration error.");
    EXPECT_EQ(formatOSErrorCode(-9799), "Unmapped OS Error Code.");
    EXPECT_EQ(formatOSErrorCode(-9849), "Unmapped OS Error Code.");
}

TEST(MacVESKUtilsTest, PosixTextsCoverTheirCodesOnly) {
    const int64_t mapped[] = {1,  2,  4,  5,  9,  13, 16, 17, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                              29, 30, 31, 32, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
                              52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 69, 102};
    ASSERT_EQ(sizeof(mapped) / sizeof(mapped[0]), 53u);
    std::set<int64_t> mappedSet(std::begin(mapped), std::end(mapped));
    for (int64_t code = -2; code <= 1100; ++code) {
        SCOPED_TRACE(code);
        const bool isMapped = mappedSet.count(code) != 0;
        EXPECT_EQ(formatPosixErrorCode(code) != "Unmapped POSIX Error Code.", isMapped);
    }
    EXPECT_EQ(formatPosixErrorCode(16), "Device / Resource busy.");
    EXPECT_EQ(formatPosixErrorCode(49), "Can't assign requested address.");
    EXPECT_EQ(formatPosixErrorCode(59), "Too many references: can't splice.");
    EXPECT_EQ(formatPosixErrorCode(69), "Disc quota exceeded.");
    EXPECT_EQ(formatPosixErrorCode(102), "Operation not supported on socket.");
}

TEST(MacVESKUtilsTest, ErrorDescriptionByDomain) {
    EXPECT_EQ(MacVESKUtils::getErrorDescription(Error("kcferrordomaincfnetwork", 2)), "Host Unknown.");
    EXPECT_EQ(MacVESKUtils::getErrorDescription(Error("nsposixerrordomain", 61)), "Connection refused.");
    EXPECT_EQ(MacVESKUtils::getErrorDescription(Error(platform::kOSStatusErrorDomain, -9843)),
              "SSL peer host name mismatch.");
    EXPECT_EQ(MacVESKUtils::getErrorDescription(Error(platform::kCocoaErrorDomain, 1, {{kDesc, "own"}})), "own");
    EXPECT_EQ(MacVESKUtils::getErrorDescription(Error("Other", 3)),
              "The operation couldn't be completed. (Other error 3.)");
}

TEST(MacVESKUtilsTest, ReasonPhraseOfStatusLines) {
    const struct {
        const char* line;
        std::optional<std::string> phrase;
    } cases[] = {
        {"HTTP/1.1 200 OK", "OK"},
        {"HTTP/1.1 404 Not Found Here", "Not Found Here"},
        {"HTTP/1.1 200", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 200 ", ""},
        {"HTTP/1.1  200 OK", "200 OK"},
        {"HTTP/1.1 500 Internal  Error", "Internal  Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        vesktest::LogRecorder log;
        EXPECT_EQ(MacVESKUtils::extractReasonPhraseFromStatusLine(c.line), c.phrase);
        const auto warnings = log.matching("Invalid status line ");
        EXPECT_EQ(warnings.size(), c.phrase ? 0u : 1u);
    }
}

TEST(MacVESKUtilsTest, DigestsAndBase64OfData) {
    EXPECT_EQ(MacVESKUtils::base64forData(std::string()), "");
    EXPECT_EQ(MacVESKUtils::base64forData(std::string("f")), "Zg==");
    EXPECT_EQ(MacVESKUtils::base64forData(std::string("foobar")), "Zm9vYmFy");
    const std::string hex = MacVESKUtils::dataMD5(std::string("message digest"), false);
    EXPECT_EQ(hex, "f96b697d7cb7938d525a2f31aaf161d0");
    const std::string b64 = MacVESKUtils::dataMD5(std::string("message digest"), true);
    EXPECT_EQ(b64.size(), 24u);
    EXPECT_EQ(b64.substr(22), "==");
    EXPECT_EQ(b64, "+WtpfXy3k41SWi8xqvFh0A==");
    EXPECT_EQ(MacVESKUtils::dataMD5(nullptr, 0, false), "d41d8cd98f00b204e9800998ecf8427e");
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

TEST(MacVESKUtilsTest, FileDigestReadsEveryBlock) {
    testsupport::TempDir dir;
    const size_t kMiB = 1048576;
    for (size_t size : {size_t{0}, size_t{1}, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 1}) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (size_t i = 0; i < size; ++i) {
            content[i] = static_cast<char>((i * 7919) >> 3);
        }
        const auto path = dir / ("f" + std::to_string(size));
        writeFile(path, content);
        EXPECT_EQ(MacVESKUtils::fileMD5(path.string(), false), MacVESKUtils::dataMD5(content, false));
        EXPECT_EQ(MacVESKUtils::fileMD5(path.string(), true), MacVESKUtils::dataMD5(content, true));
    }
}

TEST(MacVESKUtilsTest, FileDigestOfUnreadableFileIsEmptyWithAWarning) {
    testsupport::TempDir dir;
    {
        vesktest::LogRecorder log;
        EXPECT_EQ(MacVESKUtils::fileMD5((dir / "missing").string(), false), "");
        EXPECT_EQ(log.matching("MacVESKUtils:fileMD5 - file " + (dir / "missing").string() + " does not exist").size(),
                  1u);
    }
    {
        vesktest::LogRecorder log;
        EXPECT_EQ(MacVESKUtils::fileMD5(dir.str(), true), "");
        EXPECT_EQ(log.matching("MacVESKUtils:fileMD5").size(), 1u);
    }
}

TEST(MacVESKUtilsTest, UrlEncodeKeepsOnlyUnreservedCharacters) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const std::string in(1, static_cast<char>(c));
        const bool unreserved = std::isalnum(c) != 0 && c < 128;
        const bool keep = unreserved || c == '-' || c == '.' || c == '_' || c == '~';
        char escaped[4];
        std::snprintf(escaped, sizeof(escaped), "%%%02X", c);
        EXPECT_EQ(MacVESKUtils::urlEncode(in), keep ? in : std::string(escaped));
    }
    EXPECT_EQ(MacVESKUtils::urlEncode("!*'();:@&=+$,/?%#[]"),
              "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D");
    EXPECT_EQ(MacVESKUtils::urlEncode("a b\xc3\xa9"), "a%20b%C3%A9");
    EXPECT_EQ(MacVESKUtils::urlEncode(""), "");
}

// The parameters join the query, which ends where a fragment begins.
TEST(MacVESKUtilsTest, ParametersJoinWithQuestionMarkOrAmpersandBeforeTheFragment) {
    const struct {
        const char* params;
        const char* url;
        const char* out;
    } cases[] = {
        {"a=1", "https://h/p", "https://h/p?a=1"},
        {"a=1", "https://h/p?x=2", "https://h/p?x=2&a=1"},
        {"", "https://h/p?x=2", "https://h/p?x=2"},
        {"a=1", "https://h/p?", "https://h/p?&a=1"},
        {"a=1", "https://h/p#f", "https://h/p?a=1#f"},
        {"a=1", "https://h/p#f?x", "https://h/p?a=1#f?x"},
        {"a=1", "https://h/p?x=2#f?y", "https://h/p?x=2&a=1#f?y"},
        {"a=1", "https://h/p#", "https://h/p?a=1#"},
        {"", "https://h/p#f", "https://h/p#f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(MacVESKUtils::addURLEncodedParameters(c.params, c.url), c.out);
    }
}

TEST(MacVESKUtilsTest, DictionaryHelpers) {
    EXPECT_EQ(MacVESKUtils::compactDescription({}), "{}");
    EXPECT_EQ(MacVESKUtils::compactDescription({{"k", "v"}}), "{k=v}");
    EXPECT_EQ(MacVESKUtils::compactDescription({{"b", "2"}, {"a", "1"}}), "{a=1,b=2}");
    Info headers{{"Content-Type", "text/plain"}, {"ETag", "x"}, {"etag", "y"}};
    EXPECT_EQ(MacVESKUtils::stringForKeyIgnoreCase(headers, "content-type"), std::optional<std::string>("text/plain"));
    EXPECT_EQ(MacVESKUtils::stringForKeyIgnoreCase(headers, "Missing"), std::nullopt);
    MacVESKUtils::removeObjectsForKeyIgnoreCase(headers, "ETAG");
    EXPECT_EQ(headers, (Info{{"Content-Type", "text/plain"}}));
}

TEST(MacVESKUtilsTest, FileAttributes) {
    testsupport::TempDir dir;
    const auto path = dir / "data.bin";
    writeFile(path, std::string(12345, 'x'));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(MacVESKUtils::getFileSize(path.string()), 12345u);
    double date = -1;
    uint64_t length = 0;
    EXPECT_EQ(MacVESKUtils::getModificationDate(date, length, path.string()), nullptr);
    EXPECT_EQ(length, 12345u);
    EXPECT_EQ(static_cast<time_t>(date), info.st_mtim.tv_sec);

    EXPECT_EQ(MacVESKUtils::getFileSize((dir / "missing").string()), 0u);
    double untouchedDate = 7;
    uint64_t untouchedLength = 9;
    auto error = MacVESKUtils::getModificationDate(untouchedDate, untouchedLength, (dir / "missing").string());
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getCode(), 100260);
    EXPECT_NE(error->getMessage().find("Platform Status. (NSCocoaErrorDomain 260)"), std::string::npos);
    EXPECT_EQ(untouchedDate, 7);
    EXPECT_EQ(untouchedLength, 9u);
}

}  // namespace
