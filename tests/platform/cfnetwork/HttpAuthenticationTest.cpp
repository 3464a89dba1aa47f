#include "platform/cfnetwork/HttpAuthentication.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/cfnetwork/HttpMessage.h"

namespace {

using platform::cfnetwork::HttpAuthentication;
using platform::cfnetwork::HttpMessage;
using platform::cfnetwork::StreamError;

std::shared_ptr<HttpMessage> response(int status, const std::string& header, const std::string& challenge,
                                      const std::string& proxy) {
    HttpMessage::HeaderFields fields;
    if (!header.empty()) fields.emplace_back(header, challenge);
    auto message = HttpMessage::createResponse(status, "HTTP/1.1 " + std::to_string(status) + " X", fields);
    message->setResponseProxy(proxy);
    return message;
}

TEST(HttpAuthenticationTest, SchemesAreReadFromAChallengeList) {
    struct Case {
        const char* challenge;
        std::vector<std::string> schemes;
    } cases[] = {
        {"", {}},
        {"Basic realm=\"peers\"", {"Basic"}},
        {"Basic realm=\"a, Digest b\", Digest realm=\"x\", nonce=\"n\", qop=\"auth\"", {"Basic", "Digest"}},
        {"NTLM, Negotiate", {"NTLM", "Negotiate"}},
        {"Negotiate abcdef==", {"Negotiate"}},
        {"Digest realm = \"spaced\" , Basic", {"Digest", "Basic"}},
        {"realm=\"only params\"", {}},
        {"Basic realm=\"escaped \\\" quote, NTLM\"", {"Basic"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        EXPECT_EQ(HttpAuthentication::schemesOffered(c.challenge), c.schemes);
    }
}

TEST(HttpAuthenticationTest, TheStrongestSchemeLibcurlOffersIsChosen) {
    const bool ntlm = HttpAuthentication::isSchemeSupported("NTLM");
    const bool negotiate = HttpAuthentication::isSchemeSupported("Negotiate");
    struct Case {
        const char* name;
        int status;
        const char* header;
        const char* challenge;
        const char* proxy;
        std::string scheme;  // empty: no authentication can be made
    } cases[] = {
        {"basic from a proxy", 407, "Proxy-Authenticate", "Basic realm=\"p\"", "127.0.0.1:3128", "Basic"},
        {"digest beats basic", 407, "Proxy-Authenticate", "Basic realm=\"p\", Digest realm=\"p\", nonce=\"1\"",
         "127.0.0.1:3128", "Digest"},
        {"ntlm beats digest", 407, "Proxy-Authenticate", "Digest realm=\"p\", NTLM", "p:1", ntlm ? "NTLM" : "Digest"},
        {"negotiate first", 407, "Proxy-Authenticate", "Basic realm=\"p\", Negotiate", "p:1",
         negotiate ? "Negotiate" : "Basic"},
        {"case of the scheme", 407, "Proxy-Authenticate", "bAsIc realm=\"p\"", "p:1", "Basic"},
        {"unknown scheme", 407, "Proxy-Authenticate", "Bearer realm=\"p\"", "p:1", ""},
        {"no challenge header", 407, "", "", "p:1", ""},
        {"origin challenge header on a 407", 407, "WWW-Authenticate", "Basic realm=\"p\"", "p:1", ""},
        {"a 407 from no proxy", 407, "Proxy-Authenticate", "Basic realm=\"p\"", "", ""},
        {"origin 401", 401, "WWW-Authenticate", "Basic realm=\"o\"", "", "Basic"},
        {"other status", 403, "Proxy-Authenticate", "Basic realm=\"p\"", "p:1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto auth = HttpAuthentication::createFromResponse(*response(c.status, c.header, c.challenge, c.proxy));
        if (c.scheme.empty()) {
            EXPECT_EQ(auth, nullptr);
            continue;
        }
        ASSERT_NE(auth, nullptr);
        EXPECT_EQ(auth->scheme(), c.scheme);
        EXPECT_EQ(auth->forProxy(), c.status == 407);
        EXPECT_EQ(auth->proxy(), c.status == 407 ? c.proxy : "");
        EXPECT_EQ(auth->requiresUserNameAndPassword(), c.scheme != "Negotiate");
    }
}

TEST(HttpAuthenticationTest, CredentialsApplyOnlyForTheProxyThatAsked) {
    const std::map<std::string, std::string> full = {{HttpAuthentication::kUsername, "alice"},
                                                     {HttpAuthentication::kPassword, "s3cret"}};
    const std::map<std::string, std::string> noUser = {{HttpAuthentication::kPassword, "s3cret"}};
    auto proxyBasic = HttpAuthentication::createFromResponse(*response(407, "Proxy-Authenticate", "Basic realm=\"p\"",
                                                                       "127.0.0.1:3128"));
    auto originBasic = HttpAuthentication::createFromResponse(*response(401, "WWW-Authenticate", "Basic", ""));
    ASSERT_NE(proxyBasic, nullptr);
    ASSERT_NE(originBasic, nullptr);
    struct Case {
        const char* name;
        const HttpAuthentication& auth;
        const std::map<std::string, std::string>& credentials;
        bool applied;
        int error;
    } cases[] = {
        {"proxy with user and password", *proxyBasic, full, true, 0},
        {"proxy without user", *proxyBasic, noUser, false, 2},
        {"origin challenge", *originBasic, full, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto request = HttpMessage::createRequest("GET", "http://origin.test/");
        StreamError error;
        EXPECT_EQ(request->applyCredentials(c.auth, c.credentials, &error), c.applied);
        EXPECT_EQ(error.error, c.error);
        // Never a header: nothing the origin could read.
        EXPECT_FALSE(request->copyHeaderFieldValue("Proxy-Authorization"));
        EXPECT_FALSE(request->copyHeaderFieldValue("Authorization"));
        if (c.applied) {
            ASSERT_TRUE(request->appliedProxyCredentials());
            EXPECT_EQ(request->appliedProxyCredentials()->user, "alice");
            EXPECT_EQ(request->appliedProxyCredentials()->password, "s3cret");
            EXPECT_EQ(request->appliedProxyCredentials()->proxy, "127.0.0.1:3128");
            EXPECT_EQ(request->appliedProxyCredentials()->scheme, "Basic");
        } else {
            EXPECT_FALSE(request->appliedProxyCredentials());
            EXPECT_EQ(error.domain, StreamError::kDomainCustom);
        }
    }
}

}  // namespace
