#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cfnetwork/HttpReadStream.h"
#include "platform/cfnetwork/ProxyAutoConfiguration.h"
#include "platform/foundation/URL.h"
#include "tests/support/Eventually.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/NginxPeer.h"
#include "tests/support/SquidPeer.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "tests/vesk/mac/ProxyTestTransfer.h"
#include "tests/vesk/mac/StreamStackEngine.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using namespace std::chrono_literals;
using platform::cfnetwork::HttpReadStream;
using platform::cfnetwork::ProxyAutoConfiguration;
using requesttest::ProxyExchange;
using requesttest::ScopedProxySettings;
using requesttest::StreamStackEngine;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using testsupport::SquidPeer;

// The access-log lines of `squid` whose URL names `place` ("127.0.0.1:port"), once there are at
// least `atLeast` of them and, when `until` is given, the last of them holds it (squid writes a line
// when a request or a tunnel has ended, so an earlier row's line may hold it while this row's last
// is still to come), or after a bound that only stops a hang.
std::vector<std::string> linesFor(const SquidPeer& squid, const std::string& place, size_t atLeast,
                                  const std::string& until = "") {
    std::vector<std::string> lines;
    testsupport::eventually(
        [&] {
            lines.clear();
            for (const auto& line : squid.accessLog()) {
                if (line.find(" " + place) != std::string::npos || line.find("//" + place) != std::string::npos) {
                    lines.push_back(line);
                }
            }
            return lines.size() >= atLeast &&
                   (until.empty() || (!lines.empty() && lines.back().find(until) != std::string::npos));
        },
        30s, 10ms);
    return lines;
}

std::string placeOf(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// "host:port" of a URL.
std::string placeOf(const std::string& url) {
    const auto parsed = platform::URL::URLWithString(url);
    return parsed ? parsed->host() + ":" + std::to_string(parsed->portOrSchemeDefault().value_or(0)) : url;
}

class VESKRequestCFNetworkProxyPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nginx_.started()) << nginx_.failure();
        nginx_.serveFile("hello.txt", "hello from nginx\n");
        HttpReadStream::setCertificateAuthorityFileForTest(nginx_.caFile());
    }
    void TearDown() override { HttpReadStream::setCertificateAuthorityFileForTest(""); }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    testsupport::NginxPeer nginx_;
    vesktest::LogRecorder log_;
};

// squid asks for credentials; the request gets a 407, answers it with the engine's credentials in
// one replay, and the answer comes from nginx, for plain HTTP and through the tunnel to https.
TEST_F(VESKRequestCFNetworkProxyPeersTest, SquidsChallengeIsAnsweredWithTheEnginesCredentials) {
    SquidPeer basic(SquidPeer::Authentication::Basic, "alice", "s3cret");
    SquidPeer digest(SquidPeer::Authentication::Digest, "alice", "s3cret");
    ASSERT_TRUE(basic.started()) << basic.failure();
    ASSERT_TRUE(digest.started()) << digest.failure();
    struct Case {
        const char* name;
        const SquidPeer& squid;
        std::string url;
        const char* granted;  // squid's outcome of the request that got through
    } cases[] = {
        {"basic, http", basic, nginx_.url("/hello.txt"), "TCP_MISS/200"},
        {"basic, https", basic, nginx_.httpsUrl("/hello.txt"), "TCP_TUNNEL/200"},
        {"digest, http", digest, nginx_.url("/hello.txt?x=1"), "TCP_MISS/200"},
        {"digest, https", digest, nginx_.httpsUrl("/hello.txt"), "TCP_TUNNEL/200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", c.squid.port()));
        const std::string origin = placeOf(c.url);
        const size_t before = linesFor(c.squid, origin, 0).size();
        ProxyExchange exchange;
        exchange.transfer->setProxyCredentials("alice", "s3cret");
        exchange.run(c.url);
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), "hello from nginx\n");
        EXPECT_TRUE(exchange.transfer->httpErrors.empty());
        const auto lines = linesFor(c.squid, origin, before + 2, c.granted);
        ASSERT_GE(lines.size(), before + 2);
        // The first try without credentials, then the replay that carried them.
        EXPECT_NE(lines[before].find("TCP_DENIED/407"), std::string::npos) << lines[before];
        EXPECT_NE(lines.back().find(c.granted), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(" alice "), std::string::npos) << lines.back();
        for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
    }
}

TEST_F(VESKRequestCFNetworkProxyPeersTest, WrongOrMissingCredentialsEndInThe407Failure) {
    SquidPeer squid(SquidPeer::Authentication::Basic, "alice", "s3cret");
    ASSERT_TRUE(squid.started()) << squid.failure();
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", squid.port()));
    struct Case {
        const char* name;
        std::string url;
        const char* password;  // nullptr: no credentials given to the engine
        size_t tries;
        const char* reason;
    } cases[] = {
        {"wrong password, http", nginx_.url("/hello.txt"), "wrong", 2,
         "407 Proxy Authentication Required (retry failed)\n"},
        {"wrong password, https", nginx_.httpsUrl("/hello.txt"), "wrong", 2,
         "407 Proxy Authentication Required (retry failed)\n"},
        {"no credentials, http", nginx_.url("/hello.txt"), nullptr, 1, "HTTP/1.1 407 Proxy Authentication Required"},
        {"no credentials, https", nginx_.httpsUrl("/hello.txt"), nullptr, 1,
         "HTTP/1.1 407 Proxy Authentication Required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string origin = placeOf(c.url);
        const size_t before = linesFor(squid, origin, 0).size();
        ProxyExchange exchange;
        if (c.password) exchange.transfer->setProxyCredentials("alice", c.password);
        exchange.run(c.url);
        EXPECT_EQ(exchange.status(), 407);
        ASSERT_EQ(exchange.transfer->httpErrors.size(), 1u);
        EXPECT_EQ(exchange.transfer->httpErrors[0].first, 407);
        EXPECT_EQ(exchange.transfer->httpErrors[0].second, c.reason);
        const auto lines = linesFor(squid, origin, before + c.tries);
        EXPECT_EQ(lines.size(), before + c.tries);
        for (size_t i = before; i < lines.size(); ++i) {
            EXPECT_NE(lines[i].find("TCP_DENIED/407"), std::string::npos) << lines[i];
        }
    }
}

// What the origin receives through squid carries no credential of any kind, and neither does the
// request that follows a redirect to another server.
TEST_F(VESKRequestCFNetworkProxyPeersTest, NoOriginAndNoRedirectTargetSeesTheCredentials) {
    SquidPeer squid(SquidPeer::Authentication::Basic, "alice", "s3cret");
    ASSERT_TRUE(squid.started()) << squid.failure();
    LoopbackHttpServer origin;
    LoopbackHttpServer elsewhere;
    origin.on("/plain", ScriptedResponse::ok("plain"));
    origin.on("/jump", ScriptedResponse::redirect(302, elsewhere.url("/landed")));
    elsewhere.on("/landed", ScriptedResponse::ok("landed elsewhere"));
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", squid.port()));
    struct Case {
        const char* path;
        const char* body;
    } cases[] = {{"/plain", "plain"}, {"/jump", "landed elsewhere"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ProxyExchange exchange;
        exchange.transfer->setProxyCredentials("alice", "s3cret");
        exchange.run(origin.url(c.path));
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), c.body);
    }
    ASSERT_EQ(origin.requestCount(), 2u);
    ASSERT_EQ(elsewhere.requestCount(), 1u);
    std::vector<testsupport::RecordedRequest> seen = origin.requests();
    for (const auto& request : elsewhere.requests()) seen.push_back(request);
    for (const auto& request : seen) {
        SCOPED_TRACE(request.target);
        EXPECT_FALSE(request.header("Proxy-Authorization"));
        EXPECT_FALSE(request.header("Authorization"));
        for (const auto& [name, value] : request.headers) EXPECT_EQ(value.find("YWxpY2U6czNjcmV0"), std::string::npos);
    }
    // The redirect was followed through squid, with the credentials given to squid alone.
    const auto lines = linesFor(squid, placeOf(elsewhere.port()), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" alice "), std::string::npos) << lines[0];
}

// squid asks for its credentials only on the way to /guarded, so a request whose redirects lead
// there is played again with them from the chain's last URL. That replay leaves the client's
// Authorization and Cookie behind wherever its chain had left them: a server of another origin never
// sees them, nor does the first origin when the chain came back to it from another; a chain that
// stayed within its origin keeps them. Other headers go every time.
TEST_F(VESKRequestCFNetworkProxyPeersTest, AReplayForSquidsCredentialsLeavesBehindWhatItsRedirectsLeft) {
    SquidPeer squid(SquidPeer::Authentication::Basic, "alice", "s3cret", "^/guarded");
    ASSERT_TRUE(squid.started()) << squid.failure();
    LoopbackHttpServer first;
    LoopbackHttpServer second;
    first.on("/other", ScriptedResponse::redirect(302, second.url("/guarded")));
    first.on("/same", ScriptedResponse::redirect(302, "/guarded"));
    first.on("/roundtrip", ScriptedResponse::redirect(302, second.url("/back")));
    second.on("/back", ScriptedResponse::redirect(302, first.url("/guarded")));
    first.on("/guarded", ScriptedResponse::ok("guarded"));
    second.on("/guarded", ScriptedResponse::ok("guarded"));
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", squid.port()));
    struct Row {
        const char* name;
        const char* path;
        LoopbackHttpServer* landing;
        bool credentialsKept;
    } rows[] = {
        {"another origin", "/other", &second, false},
        {"the same origin", "/same", &first, true},
        {"another origin and back", "/roundtrip", &first, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string place = placeOf(row.landing->port());
        const size_t linesBefore = linesFor(squid, place, 0).size();
        const size_t before = row.landing->requestCount();
        ProxyExchange exchange;
        exchange.transfer->setProxyCredentials("alice", "s3cret");
        exchange.transfer->headers = {
            {"Authorization", "Bearer CLIENTSECRET"}, {"Cookie", "session=CLIENTCOOKIE"}, {"X-Trace", "kept"}};
        exchange.run(first.url(row.path));
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), "guarded");
        // squid refused the chain's last request and let its replay through with alice.
        const auto lines = linesFor(squid, place, linesBefore + 2, " alice ");
        ASSERT_GE(lines.size(), linesBefore + 2);
        EXPECT_NE(lines[lines.size() - 2].find("TCP_DENIED/407"), std::string::npos) << lines[lines.size() - 2];
        EXPECT_NE(lines.back().find(" alice "), std::string::npos) << lines.back();
        // Only the replay reached the server; the redirects before it came from the first one.
        const size_t expected = before + (row.landing == &first ? 2 : 1);
        ASSERT_TRUE(row.landing->waitForRequests(expected, 5s));
        const auto requests = row.landing->requests();
        ASSERT_EQ(requests.size(), expected);
        const testsupport::RecordedRequest& landed = requests.back();
        EXPECT_EQ(landed.path(), "/guarded");
        EXPECT_EQ(landed.header("X-Trace").value_or(""), "kept");
        EXPECT_EQ(landed.header("Authorization").has_value(), row.credentialsKept);
        EXPECT_EQ(landed.header("Cookie").has_value(), row.credentialsKept);
    }
}

// The credentials a client gives the engine through the flat interface are those its requests
// answer squid's challenge with; without them the request ends on squid's 407, which the client
// is told.
TEST_F(VESKRequestCFNetworkProxyPeersTest, TheClientsProxyCredentialsReachSquidThroughTheEngine) {
    SquidPeer squid(SquidPeer::Authentication::Basic, "alice", "s3cret");
    ASSERT_TRUE(squid.started()) << squid.failure();
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", squid.port()));
    struct Case {
        const char* name;
        std::string url;
        const char* password;  // nullptr: the client sets none
        int status;
        const char* reason;
        const char* body;
        const char* lastOutcome;  // squid's outcome of the last request it saw
        const char* lastUser;     // and the user it accepted
    } cases[] = {
        {"credentials, http", nginx_.url("/hello.txt"), "s3cret", 200, "OK", "hello from nginx\n", "TCP_MISS/200",
         " alice "},
        {"credentials, https", nginx_.httpsUrl("/hello.txt"), "s3cret", 200, "OK", "hello from nginx\n",
         "TCP_TUNNEL/200", " alice "},
        {"no credentials, http", nginx_.url("/hello.txt"), nullptr, 407, "Proxy Authentication Required", "",
         "TCP_DENIED/407", " - "},
        {"no credentials, https", nginx_.httpsUrl("/hello.txt"), nullptr, 407, "Proxy Authentication Required", "",
         "TCP_DENIED/407", " - "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamStackEngine engine;
        if (c.password) {
            ASSERT_EQ(veskSetSystemProxyCredentials(engine.handle, "alice", c.password), VESK_ERROR_NONE);
        }
        const std::string origin = placeOf(c.url);
        const size_t before = linesFor(squid, origin, 0).size();
        vesktest::RecordingVeskClient seen;
        unsigned long token = 0;
        ASSERT_EQ(veskSendRequest(engine.handle, VESK_HTTP_VERB_GET, c.url.c_str(), 2, 0, &seen, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(seen.waitForEnd());
        // A sent request hands the client whatever status it ended with, the proxy's 407 too.
        EXPECT_EQ(seen.status, c.status);
        EXPECT_EQ(seen.reason, c.reason);
        EXPECT_EQ(seen.events.back(), "completion");
        if (c.status == 200) {
            EXPECT_EQ(seen.body, c.body);
        }
        const auto lines = linesFor(squid, origin, before + 1, c.lastOutcome);
        ASSERT_GT(lines.size(), before);
        EXPECT_NE(lines.back().find(c.lastOutcome), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.lastUser), std::string::npos) << lines.back();
    }
    for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos) << line.message;
}

// A PAC script, from a file or from nginx, sends the request through squid.
TEST_F(VESKRequestCFNetworkProxyPeersTest, PacScriptsChooseSquid) {
    SquidPeer squid(SquidPeer::Authentication::None, "", "");
    ASSERT_TRUE(squid.started()) << squid.failure();
    const std::string script = "function FindProxyForURL(url, host) { return 'PROXY " + squid.endpoint() + "'; }";
    std::ofstream(dir_ / "proxy.pac") << script;
    nginx_.serveFile("proxy.pac", script);
    struct Case {
        const char* name;
        std::string pacURL;
        std::string url;
        const char* outcome;
    } cases[] = {
        {"file PAC, http", ProxyAutoConfiguration::fileURLWithPath((dir_ / "proxy.pac").string()),
         nginx_.url("/hello.txt"), "TCP_MISS/200"},
        {"http PAC, http", nginx_.url("/proxy.pac"), nginx_.url("/hello.txt"), "TCP_MISS/200"},
        {"https PAC, https", nginx_.httpsUrl("/proxy.pac"), nginx_.httpsUrl("/hello.txt"), "TCP_TUNNEL/200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxySettings settings(requesttest::pacProxy(c.pacURL));
        const std::string origin = placeOf(c.url);
        const size_t before = linesFor(squid, origin, 0).size();
        ProxyExchange exchange;
        exchange.run(c.url);
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), "hello from nginx\n");
        const auto lines = linesFor(squid, origin, before + 1, c.outcome);
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_NE(lines.back().find(c.outcome), std::string::npos) << lines.back();
    }
    EXPECT_TRUE(log_.lines(VESK_LOG_LEVEL_WARN).empty());
}

}  // namespace
