#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfnetwork/ProxyAutoConfiguration.h"
#include "platform/cfnetwork/SystemProxySettings.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/Socks5Server.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/mac/ProxyTestTransfer.h"
#include "vesk/mac/VESKRequestCFNetwork.h"

namespace {

using namespace std::chrono_literals;
using platform::cfnetwork::ProxyAutoConfiguration;
using platform::cfnetwork::ProxySettings;
using requesttest::ProxyExchange;
using requesttest::ScopedProxySettings;
using testsupport::LoopbackHttpServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

constexpr const char* kBasicAlice = "Basic YWxpY2U6czNjcmV0";  // alice:s3cret

std::string pacScript(const std::string& answer) {
    return "function FindProxyForURL(url, host) { return '" + answer + "'; }";
}

ScriptedResponse proxyChallenge(const std::string& challenge) {
    ScriptedResponse response = ScriptedResponse::withStatus(407, "Proxy Authentication Required", "denied");
    response.headers = {{"Proxy-Authenticate", challenge}};
    return response;
}

class VESKRequestCFNetworkProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        origin_.on("/hello", ScriptedResponse::ok("hello from the origin"));
        std::ofstream(dir_ / "throws.pac") << "function FindProxyForURL(url, host) { throw 'broken'; }";
        std::ofstream(dir_ / "unknown.pac") << pacScript("QUIC 127.0.0.1:9");
        pacServer_.on("/throws.pac", ScriptedResponse::ok("function FindProxyForURL(url, host) { throw 'broken'; }"));
    }
    void TearDown() override { ProxyAutoConfiguration::setFetchTimeLimitForTest(0ms); }

    std::string fileURL(const std::string& name) {
        return ProxyAutoConfiguration::fileURLWithPath((dir_ / name).string());
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir dir_;
    LoopbackHttpServer origin_;
    LoopbackHttpServer pacServer_;
    vesktest::LogRecorder log_;
};

// Every setting that lacks what it needs is logged and leaves the request direct: it still gets
// its answer from the origin. Only a script that fails turns the engine's autodetect flag off.
TEST_F(VESKRequestCFNetworkProxyTest, WarnTextsForEveryMissingEntryAndTheRequestGoesDirect) {
    ProxySettings noPort;
    noPort.http = {true, "127.0.0.1", std::nullopt};
    ProxySettings noHost;
    noHost.http = {true, "", 3128u};
    ProxySettings discoveryWithoutURL;
    discoveryWithoutURL.autoDiscoveryEnable = 1;
    struct Case {
        const char* name;
        std::optional<ProxySettings> settings;
        std::string warnPrefix;
        bool autodetectAfter;  // the engine's flag once the request is done
    } cases[] = {
        {"no settings", std::nullopt, "Failed to get system proxy settings", true},
        {"manual proxy without port", noPort, "Host and port not specified for manual proxy configuration", true},
        {"manual proxy without host", noHost, "Host and port not specified for manual proxy configuration", true},
        {"empty PAC URL", requesttest::pacProxy(""), "Ignoring empty PAC URL", true},
        {"discovery that found no URL", discoveryWithoutURL, "PAC URL Missing", true},
        {"PAC URL of another scheme", requesttest::pacProxy("ftp://127.0.0.1/p.pac?key=hidden"),
         "Failed to process PAC URL: ftp://127.0.0.1/p.pac", true},
        {"PAC path that is no path", requesttest::pacProxy(std::string("a\0b", 3)),
         "Failed to convert pac URL into a File URL: ", true},
        {"PAC answer of unknown kind", requesttest::pacProxy(fileURL("unknown.pac")), "System Proxy Type Missing",
         true},
        {"PAC script that throws", requesttest::pacProxy(fileURL("throws.pac")),
         "Failed to apply Proxy PAC File: " + fileURL("throws.pac") + " Error: ", false},
        // The user information and the query of a PAC URL reach neither the line nor its error.
        {"PAC script that throws, fetched with a user",
         requesttest::pacProxy("http://bob:hidden@127.0.0.1:" + std::to_string(pacServer_.port()) +
                               "/throws.pac?key=hidden"),
         "Failed to apply Proxy PAC File: " + pacServer_.url("/throws.pac") + " Error: ", false},
    };
    size_t originRequests = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedProxySettings settings(c.settings);
        log_.clear();
        ProxyExchange exchange;
        exchange.run(origin_.url("/hello"));
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), "hello from the origin");
        ASSERT_TRUE(origin_.waitForRequests(++originRequests, 5s));
        const auto warnings = log_.lines(VESK_LOG_LEVEL_WARN);
        ASSERT_EQ(warnings.size(), 1u) << (warnings.empty() ? "" : warnings[0]);
        EXPECT_EQ(warnings[0].compare(0, c.warnPrefix.size(), c.warnPrefix), 0) << warnings[0];
        EXPECT_EQ(warnings[0].find("hidden"), std::string::npos);
        EXPECT_EQ(exchange.transfer->getProxyConfig().getAutodetectAvailable(), c.autodetectAfter);
    }
}

TEST_F(VESKRequestCFNetworkProxyTest, ManualAndPacProxiesCarryTheRequest) {
    LoopbackHttpServer proxy;
    testsupport::Socks5Server socks;
    const std::string target = origin_.url("/hello");
    proxy.on(target, ScriptedResponse::ok("hello through the proxy"));
    const std::string socksPlace = "127.0.0.1:" + std::to_string(socks.port());
    const std::string proxyPlace = "127.0.0.1:" + std::to_string(proxy.port());
    std::ofstream(dir_ / "socks.pac") << pacScript("SOCKS5 " + socksPlace + "; DIRECT");
    std::ofstream(dir_ / "proxy.pac") << pacScript("PROXY " + proxyPlace + "; DIRECT");
    std::ofstream(dir_ / "direct.pac") << pacScript("DIRECT");
    ProxySettings manualSocks;
    manualSocks.socks = {true, "127.0.0.1", socks.port()};
    enum class Via { Proxy, Socks, Direct };
    struct Case {
        const char* name;
        ProxySettings settings;
        Via via;
    } cases[] = {
        {"manual HTTP proxy", requesttest::manualProxy("127.0.0.1", proxy.port()), Via::Proxy},
        {"manual SOCKS proxy", manualSocks, Via::Socks},
        {"PAC naming the HTTP proxy", requesttest::pacProxy(fileURL("proxy.pac")), Via::Proxy},
        {"PAC naming the SOCKS proxy", requesttest::pacProxy((dir_ / "socks.pac").string()), Via::Socks},
        {"PAC saying DIRECT", requesttest::pacProxy(fileURL("direct.pac")), Via::Direct},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t proxyBefore = proxy.requestCount();
        const size_t originBefore = origin_.requestCount();
        const size_t socksBefore = socks.connectRequests().size();
        ScopedProxySettings settings(c.settings);
        ProxyExchange exchange;
        exchange.run(target);
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), c.via == Via::Proxy ? "hello through the proxy" : "hello from the origin");
        EXPECT_EQ(proxy.requestCount() - proxyBefore, c.via == Via::Proxy ? 1u : 0u);
        EXPECT_EQ(origin_.requestCount() - originBefore, c.via == Via::Proxy ? 0u : 1u);
        const auto connects = socks.connectRequests();
        ASSERT_EQ(connects.size() - socksBefore, c.via == Via::Socks ? 1u : 0u);
        if (c.via == Via::Socks) {
            EXPECT_EQ(connects.back(), "127.0.0.1:" + std::to_string(origin_.port()));
        }
        if (c.via == Via::Proxy) {
            EXPECT_EQ(proxy.requests().back().target, target);
        }
        EXPECT_TRUE(log_.lines(VESK_LOG_LEVEL_WARN).empty());
    }
}

// With automatic discovery on, a script that fails once makes the engine connect directly
// without asking it again, until the settings switch discovery off.
TEST_F(VESKRequestCFNetworkProxyTest, AFailedDiscoveryScriptIsNotAskedAgain) {
    LoopbackHttpServer pacServer;
    pacServer.on("/wpad.dat", ScriptedResponse::ok("function FindProxyForURL(url, host) { throw 'no'; }"));
    ProxySettings discovery;
    discovery.autoDiscoveryEnable = 1;
    discovery.autoDiscoveryURL = pacServer.url("/wpad.dat");
    ScopedProxySettings settings(discovery);

    // One transfer of one engine: its requests share the engine's proxy settings.
    ProxyExchange exchange;
    exchange.run(origin_.url("/hello"));
    EXPECT_EQ(exchange.status(), 200);
    EXPECT_FALSE(exchange.transfer->getProxyConfig().getAutodetectAvailable());
    EXPECT_EQ(pacServer.requestCount(), 1u);
    EXPECT_EQ(log_.countLinesContaining("Failed to apply Proxy PAC File: " + pacServer.url("/wpad.dat")), 1);

    exchange.run(origin_.url("/hello"));
    EXPECT_EQ(exchange.status(), 200);
    EXPECT_EQ(pacServer.requestCount(), 1u);
    EXPECT_EQ(log_.countLinesContaining("Failed to apply Proxy PAC File"), 1);

    settings.set(ProxySettings{});
    exchange.run(origin_.url("/hello"));
    EXPECT_TRUE(exchange.transfer->getProxyConfig().getAutodetectAvailable());
    EXPECT_EQ(origin_.requestCount(), 3u);
}

// A script's program that cannot be started is no failure of the script: that request goes
// direct, and the next one runs the script again rather than leave discovery off for good.
TEST_F(VESKRequestCFNetworkProxyTest, AScriptWhoseProgramCannotStartIsRunAgainByTheNextRequest) {
    LoopbackHttpServer proxy;
    const std::string target = origin_.url("/hello");
    proxy.on(target, ScriptedResponse::ok("hello through the proxy"));
    LoopbackHttpServer pacServer;
    pacServer.on("/wpad.dat", ScriptedResponse::ok(pacScript("PROXY 127.0.0.1:" + std::to_string(proxy.port()))));
    ProxySettings discovery;
    discovery.autoDiscoveryEnable = 1;
    discovery.autoDiscoveryURL = pacServer.url("/wpad.dat");
    ScopedProxySettings settings(discovery);

    ProxyAutoConfiguration::setHelperProgramForTest((dir_ / "no-such-program").string());
    ProxyExchange exchange;
    exchange.run(target);
    ProxyAutoConfiguration::setHelperProgramForTest("");
    EXPECT_EQ(exchange.status(), 200);
    EXPECT_EQ(exchange.handler->body(), "hello from the origin");
    EXPECT_EQ(log_.countLinesContaining("Failed to apply Proxy PAC File: " + pacServer.url("/wpad.dat")), 1);
    EXPECT_TRUE(exchange.transfer->getProxyConfig().getAutodetectAvailable());

    exchange.run(target);
    EXPECT_EQ(exchange.status(), 200);
    EXPECT_EQ(exchange.handler->body(), "hello through the proxy");
    EXPECT_EQ(pacServer.requestCount(), 2u);
    EXPECT_EQ(proxy.requestCount(), 1u);
}

TEST_F(VESKRequestCFNetworkProxyTest, ATooLargeOrTooSlowScriptLeavesTheRequestDirect) {
    LoopbackHttpServer pacServer;
    pacServer.on("/huge.pac", ScriptedResponse::ok(std::string(ProxyAutoConfiguration::kMaxScriptSize + 1, ' ')));
    ScriptedResponse held = ScriptedResponse::ok(pacScript("PROXY 127.0.0.1:9"));
    held.holdBeforeHead = "slow";
    pacServer.on("/slow.pac", held);
    struct Case {
        const char* name;
        std::string pacURL;
        std::chrono::milliseconds limit;  // zero: the fetch's own limit
        const char* reason;
    } cases[] = {
        {"too large", pacServer.url("/huge.pac"), 0ms, "too large"},
        {"too slow", pacServer.url("/slow.pac"), 300ms, "timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyAutoConfiguration::setFetchTimeLimitForTest(c.limit);
        ScopedProxySettings settings(requesttest::pacProxy(c.pacURL));
        log_.clear();
        ProxyExchange exchange;
        exchange.run(origin_.url("/hello"));
        EXPECT_EQ(exchange.status(), 200);
        EXPECT_EQ(exchange.handler->body(), "hello from the origin");
        EXPECT_EQ(log_.countLinesContaining("Failed to apply Proxy PAC File: " + c.pacURL), 1);
        EXPECT_EQ(log_.countLinesContaining(c.reason), 1);
    }
    pacServer.release("slow");
}

// A scripted server as the proxy: its challenge is answered once with the engine's credentials,
// in a header only the proxy sees.
TEST_F(VESKRequestCFNetworkProxyTest, AProxyChallengeIsAnsweredInOneReplay) {
    LoopbackHttpServer proxy;
    const std::string target = origin_.url("/hello");
    struct Case {
        const char* name;
        const char* challenge;
        bool credentialsSet;
        int status;
        std::vector<std::optional<std::string>> authorizations;  // what the proxy received, by request
        const char* reason;                                      // of the failure; empty on success
        const char* warning;
    } cases[] = {
        // clang-format off
        {"basic", "Basic realm=\"p\"", true, 200, {std::nullopt, kBasicAlice}, "", ""},
        {"no credentials", "Basic realm=\"p\"", false, 407, {std::nullopt},
         "HTTP/1.1 407 Proxy Authentication Required", ""},
        {"unknown scheme", "Bearer realm=\"p\"", true, 407, {std::nullopt},
         "HTTP/1.1 407 Proxy Authentication Required", "Failed to create authentication from response"},
        {"challenge naming negotiate", "Basic realm=\"negotiate\"", true, 407, {std::nullopt, std::nullopt},
         "407 Proxy Authentication Required (retry failed)\n", "Failed to add credentials to request. Domain: -1 Error: 2"},
        // clang-format on
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = proxy.requestCount();
        proxy.on(target, [&c](const RecordedRequest& head) {
            return head.header("Proxy-Authorization") == std::optional<std::string>(kBasicAlice)
                       ? ScriptedResponse::ok("hello through the proxy")
                       : proxyChallenge(c.challenge);
        });
        ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", proxy.port()));
        log_.clear();
        ProxyExchange exchange;
        if (c.credentialsSet) exchange.transfer->setProxyCredentials("alice", "s3cret");
        exchange.run(target);
        EXPECT_EQ(exchange.status(), c.status);
        const auto requests = proxy.requests();
        ASSERT_EQ(requests.size() - before, c.authorizations.size());
        for (size_t i = 0; i < c.authorizations.size(); ++i) {
            EXPECT_EQ(requests[before + i].header("Proxy-Authorization"), c.authorizations[i]) << i;
            EXPECT_FALSE(requests[before + i].header("Authorization")) << i;
        }
        if (c.status == 200) {
            EXPECT_EQ(exchange.handler->body(), "hello through the proxy");
            EXPECT_TRUE(exchange.transfer->httpErrors.empty());
        } else {
            ASSERT_EQ(exchange.transfer->httpErrors.size(), 1u);
            EXPECT_EQ(exchange.transfer->httpErrors[0].first, 407);
            EXPECT_EQ(exchange.transfer->httpErrors[0].second, c.reason);
        }
        if (*c.warning != '\0') {
            EXPECT_EQ(log_.countLinesContaining(c.warning), 1);
        }
        for (const auto& line : log_.lines()) EXPECT_EQ(line.message.find("s3cret"), std::string::npos);
    }
    EXPECT_EQ(origin_.requestCount(), 0u);
}

// A proxy that asks again after every authenticated replay, each time for the target a redirect
// led to, gets a bounded number of replays: the request then ends in the 407 failure.
TEST_F(VESKRequestCFNetworkProxyTest, ChallengesAfterRedirectsEndAtTheReplayLimit) {
    LoopbackHttpServer proxy;
    constexpr int kHops = 12;
    // Each place answers its first request with a challenge and its second with a redirect to the
    // next place: every replay is redirected to a place that challenges again.
    for (int hop = 0; hop < kHops; ++hop) {
        proxy.onSequence(origin_.url("/hop" + std::to_string(hop)),
                         {proxyChallenge("Basic realm=\"p\""),
                          ScriptedResponse::redirect(302, origin_.url("/hop" + std::to_string(hop + 1)))});
    }
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", proxy.port()));
    ProxyExchange exchange;
    exchange.transfer->setProxyCredentials("alice", "s3cret");
    exchange.run(origin_.url("/hop0"));
    EXPECT_EQ(exchange.status(), 407);
    ASSERT_EQ(exchange.transfer->httpErrors.size(), 1u);
    EXPECT_EQ(exchange.transfer->httpErrors[0].first, 407);
    EXPECT_EQ(exchange.transfer->httpErrors[0].second, "407 Proxy Authentication Required (retry failed)\n");
    // The first play, then one replay per place reached, up to the limit of replays.
    const auto requests = proxy.requests();
    std::vector<std::string> seen;
    for (const auto& request : requests) {
        seen.push_back(request.target.substr(request.target.rfind('/')) +
                       (request.header("Proxy-Authorization") == std::optional<std::string>(kBasicAlice) ? " alice"
                                                                                                         : ""));
    }
    const std::vector<std::string> expected = {
        "/hop0",       "/hop0 alice", "/hop1 alice", "/hop1 alice", "/hop2 alice", "/hop2 alice", "/hop3 alice",
        "/hop3 alice", "/hop4 alice", "/hop4 alice", "/hop5 alice", "/hop5 alice", "/hop6 alice"};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(origin_.requestCount(), 0u);
}

// A proxy that answers the tunnel to an https server with anything but success or a challenge
// ends the request with the tunnel's failure; nothing reaches the server.
TEST_F(VESKRequestCFNetworkProxyTest, ARefusedTunnelEndsTheRequest) {
    LoopbackHttpServer proxy;
    LoopbackHttpServer server;
    const std::string place = "127.0.0.1:" + std::to_string(server.port());
    proxy.on(place, ScriptedResponse::withStatus(403, "Forbidden", "not there"));
    ScopedProxySettings settings(requesttest::manualProxy("127.0.0.1", proxy.port()));
    ProxyExchange exchange;
    exchange.transfer->setProxyCredentials("alice", "s3cret");
    exchange.run("https://" + place + "/hello?token=hidden");
    EXPECT_EQ(exchange.status(), 0);
    ASSERT_EQ(exchange.transfer->errors.size(), 1u);
    // The platform's CFNetwork kHTTPSProxyUnexpectedResponseToCONNECT, as the engine numbers the
    // errors of that domain.
    EXPECT_EQ(exchange.transfer->errors[0].first, 100311);
    const std::string& message = exchange.transfer->errors[0].second;
    EXPECT_NE(message.find("Unexpected response to CONNECT"), std::string::npos) << message;
    EXPECT_NE(message.find("403"), std::string::npos) << message;
    EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
    ASSERT_EQ(proxy.requestCount(), 1u);
    EXPECT_EQ(proxy.requests()[0].method, "CONNECT");
    EXPECT_FALSE(proxy.requests()[0].header("Proxy-Authorization"));
    EXPECT_EQ(server.requestCount(), 0u);
}

// An origin that asks for proxy credentials gets none: only a proxy's challenge is answered.
TEST_F(VESKRequestCFNetworkProxyTest, AnOriginAskingForProxyCredentialsGetsNone) {
    origin_.on("/fishing", proxyChallenge("Basic realm=\"give me\""));
    ScopedProxySettings settings(ProxySettings{});
    ProxyExchange exchange;
    exchange.transfer->setProxyCredentials("alice", "s3cret");
    exchange.run(origin_.url("/fishing"));
    EXPECT_EQ(exchange.status(), 407);
    ASSERT_TRUE(origin_.waitForRequests(1, 5s));
    const auto requests = origin_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0].header("Proxy-Authorization"));
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(log_.countLinesContaining("Failed to create authentication from response"), 1);
}

}  // namespace
