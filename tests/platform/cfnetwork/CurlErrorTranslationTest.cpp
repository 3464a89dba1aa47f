#include "platform/cfnetwork/CurlErrorTranslation.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <cerrno>

#include "platform/foundation/ErrnoTranslation.h"

namespace {

using platform::cfnetwork::CurlErrorTranslation;

TEST(CurlErrorTranslationTest, OutcomesBecomeThePlatformsDomainsAndCodes) {
    struct Case {
        const char* name;
        CURLcode code;
        long osErrno;
        long verify;
        const char* domain;
        long expected;
    };
    const Case cases[] = {
        {"refused", CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, platform::kPOSIXErrorDomain, 61},
        {"refused without errno", CURLE_COULDNT_CONNECT, 0, 0, platform::kPOSIXErrorDomain, 61},
        {"host unreachable", CURLE_COULDNT_CONNECT, EHOSTUNREACH, 0, platform::kPOSIXErrorDomain, 65},
        {"network unreachable", CURLE_COULDNT_CONNECT, ENETUNREACH, 0, platform::kPOSIXErrorDomain, 51},
        {"reset while receiving", CURLE_RECV_ERROR, ECONNRESET, 0, platform::kPOSIXErrorDomain, 54},
        {"broken pipe while sending", CURLE_SEND_ERROR, EPIPE, 0, platform::kPOSIXErrorDomain, 32},
        {"not connected", CURLE_SEND_ERROR, ENOTCONN, 0, platform::kPOSIXErrorDomain, 57},
        {"receive error without errno", CURLE_RECV_ERROR, 0, 0, platform::kCFNetworkErrorDomain, -1005},
        {"nothing received", CURLE_GOT_NOTHING, 0, 0, platform::kCFNetworkErrorDomain, -1005},
        {"short body", CURLE_PARTIAL_FILE, 0, 0, platform::kCFNetworkErrorDomain, -1005},
        // A system error left from a refused first address of the same transfer is not this end's.
        {"nothing received after a refused address", CURLE_GOT_NOTHING, ECONNREFUSED, 0,
         platform::kCFNetworkErrorDomain, -1005},
        {"short body after a refused address", CURLE_PARTIAL_FILE, ECONNREFUSED, 0, platform::kCFNetworkErrorDomain,
         -1005},
        {"unresolved host", CURLE_COULDNT_RESOLVE_HOST, 0, 0, platform::kCFNetworkErrorDomain, 2},
        {"unresolved proxy", CURLE_COULDNT_RESOLVE_PROXY, 0, 0, platform::kCFNetworkErrorDomain, 306},
        {"too many redirects", CURLE_TOO_MANY_REDIRECTS, 0, 0, platform::kCFNetworkErrorDomain, 304},
        {"malformed URL", CURLE_URL_MALFORMAT, 0, 0, platform::kCFNetworkErrorDomain, 305},
        {"other scheme", CURLE_UNSUPPORTED_PROTOCOL, 0, 0, platform::kCFNetworkErrorDomain, 305},
        {"unparsable reply", CURLE_WEIRD_SERVER_REPLY, 0, 0, platform::kCFNetworkErrorDomain, 303},
        {"timed out", CURLE_OPERATION_TIMEDOUT, 0, 0, platform::kPOSIXErrorDomain, 60},
        {"self-signed", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT,
         platform::kOSStatusErrorDomain, -9812},
        {"unknown issuer", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
         platform::kOSStatusErrorDomain, -9812},
        {"expired", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, platform::kOSStatusErrorDomain,
         -9814},
        {"not yet valid", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID,
         platform::kOSStatusErrorDomain, -9815},
        {"host name mismatch", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK, platform::kOSStatusErrorDomain, -9843},
        {"host name checked before the chain", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNSPECIFIED,
         platform::kOSStatusErrorDomain, -9843},
        {"other chain fault", CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_REVOKED,
         platform::kOSStatusErrorDomain, -9807},
        {"handshake", CURLE_SSL_CONNECT_ERROR, 0, 0, platform::kOSStatusErrorDomain, -9824},
        {"body needed again", CURLE_SEND_FAIL_REWIND, 0, 0, platform::kCFNetworkErrorDomain, -1021},
        {"anything else", CURLE_ABORTED_BY_CALLBACK, 0, 0, platform::kCFNetworkErrorDomain, 1042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CurlErrorTranslation::Outcome outcome;
        outcome.code = c.code;
        outcome.osErrno = c.osErrno;
        outcome.sslVerifyResult = c.verify;
        outcome.message = "failure text";
        outcome.url = "http://127.0.0.1/x";
        platform::Error error = CurlErrorTranslation::errorFor(outcome);
        EXPECT_EQ(error.domain(), c.domain);
        EXPECT_EQ(error.code(), c.expected);
        EXPECT_EQ(error.userInfoValue(platform::kLocalizedFailureReasonKey), "failure text");
    }
}

TEST(CurlErrorTranslationTest, ResolverFailureSaysTheNameIsUnknown) {
    CurlErrorTranslation::Outcome outcome;
    outcome.code = CURLE_COULDNT_RESOLVE_HOST;
    platform::Error error = CurlErrorTranslation::errorFor(outcome);
    EXPECT_EQ(error.userInfoValue(CurlErrorTranslation::kGetAddrInfoFailureKey), "8");
    // Without a text of its own the library's wording stands in.
    EXPECT_FALSE(error.userInfoValue(platform::kLocalizedFailureReasonKey).empty());
}

TEST(CurlErrorTranslationTest, ErrnoNumbersFollowThePlatform) {
    struct Case {
        long linuxErrno;
        long platform;
    };
    const Case cases[] = {{EPIPE, 32},        {ENOENT, 2},        {ECONNRESET, 54},  {ENOTCONN, 57},
                          {ECONNREFUSED, 61}, {EHOSTUNREACH, 65}, {ETIMEDOUT, 60},   {ENETUNREACH, 51},
                          {ECONNABORTED, 53}, {EADDRINUSE, 48},   {EOPNOTSUPP, 102}, {EDQUOT, 69},
                          {EHOSTDOWN, 64},    {ENOBUFS, 55}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linuxErrno);
        EXPECT_EQ(CurlErrorTranslation::platformErrno(c.linuxErrno), c.platform);
    }
    // A number the platform has no name for is moved out of the platform's range, so that it can
    // never read as another error (Linux's EREMOTEIO is the platform's EPROCUNAVAIL number).
    EXPECT_EQ(CurlErrorTranslation::platformErrno(EREMOTEIO), platform::kLinuxOnlyErrnoBase + EREMOTEIO);
}

TEST(CurlErrorTranslationTest, QueriesNeverReachTheError) {
    CurlErrorTranslation::Outcome outcome;
    outcome.code = CURLE_RECV_ERROR;
    outcome.osErrno = ECONNRESET;
    outcome.url = "https://store.example/part?sig=SECRET&x=1#frag";
    outcome.message = "failed on https://store.example/part?sig=SECRET&x=1#frag";
    platform::Error error = CurlErrorTranslation::errorFor(outcome);
    EXPECT_EQ(error.userInfoValue(platform::kURLErrorFailingURLStringErrorKey), "https://store.example/part");
    EXPECT_EQ(error.description().find("SECRET"), std::string::npos);
    for (const auto& [key, value] : error.userInfo()) EXPECT_EQ(value.find("SECRET"), std::string::npos) << key;
}

TEST(CurlErrorTranslationTest, UserInformationNeverReachesTheError) {
    CurlErrorTranslation::Outcome outcome;
    outcome.code = CURLE_COULDNT_CONNECT;
    outcome.osErrno = ECONNREFUSED;
    outcome.url = "http://user:SECRET@127.0.0.1:9/part?sig=SECRET";
    outcome.message = "Failed to connect to http://user:SECRET@127.0.0.1:9/part?sig=SECRET";
    const struct {
        const char* name;
        platform::Error error;
    } cases[] = {
        {"a translated failure", CurlErrorTranslation::errorFor(outcome)},
        {"an error of the platform's own", CurlErrorTranslation::ownError(CurlErrorTranslation::kHTTPBadURL, outcome)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.error.userInfoValue(platform::kURLErrorFailingURLStringErrorKey), "http://127.0.0.1:9/part");
        EXPECT_EQ(c.error.userInfoValue(platform::kLocalizedFailureReasonKey),
                  "Failed to connect to http://127.0.0.1:9/part");
        EXPECT_EQ(c.error.description().find("SECRET"), std::string::npos);
        for (const auto& [key, value] : c.error.userInfo()) EXPECT_EQ(value.find("SECRET"), std::string::npos) << key;
    }
}

}  // namespace
