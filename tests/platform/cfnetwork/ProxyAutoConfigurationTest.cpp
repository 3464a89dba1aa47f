#include "platform/cfnetwork/ProxyAutoConfiguration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::ErrorException;
using platform::RunLoop;
using platform::cfnetwork::CurlErrorTranslation;
using platform::cfnetwork::ProxyAutoConfiguration;
using platform::cfnetwork::ProxyDescription;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using Type = ProxyDescription::Type;

constexpr const char* kMode = "ProxyAutoConfigurationTest";

std::string script(const std::string& body) { return "function FindProxyForURL(url, host) { " + body + " }"; }

struct Outcome {
    bool called = false;
    std::optional<std::vector<ProxyDescription>> proxies;
    std::optional<Error> error;
};

// Runs one PAC execution the way the stream stack does: the source in a private mode of this
// thread's loop, the loop run in that mode until the callback stops it (bounded here).
Outcome runPac(const std::string& pacURL, const std::string& targetURL) {
    Outcome outcome;
    RunLoop& loop = RunLoop::current();
    auto source = ProxyAutoConfiguration::execute(
        pacURL, targetURL, [&](const std::vector<ProxyDescription>* proxies, const std::optional<Error>& error) {
            EXPECT_FALSE(outcome.called) << "called twice";
            EXPECT_NE(proxies == nullptr, !error.has_value());
            outcome.called = true;
            if (proxies) outcome.proxies = *proxies;
            outcome.error = error;
            loop.stop();
        });
    if (!source) return outcome;
    loop.addSource(source, kMode);
    loop.runInMode(kMode, 20s);
    loop.removeSource(source, kMode);
    return outcome;
}

TEST(ProxyAutoConfigurationTest, AnswersAreParsedIntoDescriptions) {
    const ProxyDescription direct{Type::None, std::nullopt, std::nullopt, std::nullopt};
    struct Case {
        const char* answer;
        std::vector<ProxyDescription> expected;
    } cases[] = {
        {"DIRECT", {direct}},
        {"PROXY 127.0.0.1:3128; DIRECT", {{Type::HTTP, "127.0.0.1", 3128u, std::nullopt}, direct}},
        {" proxy  p.test:80 ;socks5 s:1080;SOCKS [::1]:9",
         {{Type::HTTP, "p.test", 80u, std::nullopt},
          {Type::SOCKS, "s", 1080u, std::nullopt},
          {Type::SOCKS, "::1", 9u, std::nullopt}}},
        {"HTTPS h:443", {{Type::HTTPS, "h", 443u, std::nullopt}}},
        {"PROXY h", {{Type::HTTP, "h", std::nullopt, std::nullopt}}},
        {"PROXY", {{Type::HTTP, std::nullopt, std::nullopt, std::nullopt}}},
        {"QUIC q:443; DIRECT", {{Type::Missing, std::nullopt, std::nullopt, std::nullopt}, direct}},
        {"", {}},
        {" ; ;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(ProxyAutoConfiguration::parseProxyList(c.answer), c.expected);
    }
}

TEST(ProxyAutoConfigurationTest, TheScriptSeesOnlyWhatItNeedsOfTheTarget) {
    struct Case {
        const char* target;
        const char* shown;
    } cases[] = {
        {"https://secret.test:8443/path/token?sig=abc#frag", "https://secret.test:8443/"},
        {"https://secret.test/a/b", "https://secret.test/"},
        {"https://[::1]:9/x", "https://[::1]:9/"},
        {"http://plain.test/path/file?sig=abc", "http://plain.test/path/file"},
        {"http://user:pw@plain.test/path/file?sig=abc", "http://plain.test/path/file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(ProxyAutoConfiguration::scriptURLFor(c.target), c.shown);
        // The script answers a proxy whose host is what it was shown, so the check covers the
        // library's side too.
        const auto proxies = ProxyAutoConfiguration::evaluate(
            script("return 'PROXY ' + (url == '" + std::string(c.shown) + "' ? 'shown' : 'other') + ':1';"), c.target);
        ASSERT_EQ(proxies.size(), 1u);
        EXPECT_EQ(proxies[0].host, "shown");
    }
    EXPECT_FALSE(ProxyAutoConfiguration::scriptURLFor("no host here"));
}

TEST(ProxyAutoConfigurationTest, FailingScriptsAreErrorsOfThePacDomain) {
    struct Case {
        const char* name;
        std::string script;
        const char* reasonPart;
    } cases[] = {
        {"throws", script("throw new Error('no proxy today');"), "no proxy today"},
        {"does not parse", "function FindProxyForURL(url, host) { return 'DIRECT';", "could not be parsed"},
        {"no function", "var x = 1;", "failed"},
        {"answers nothing usable", script("return '';"), "no usable proxy"},
        {"not text", script("return 'DIRECT';") + std::string(1, '\0'), "not text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ProxyAutoConfiguration::evaluate(c.script, "http://a.test/");
            ADD_FAILURE() << "no error";
        } catch (const ErrorException& exception) {
            EXPECT_EQ(exception.error().domain(), platform::kCFNetworkErrorDomain);
            EXPECT_EQ(exception.error().code(), CurlErrorTranslation::kPACFileError);
            EXPECT_NE(exception.error().userInfoValue(platform::kLocalizedFailureReasonKey).find(c.reasonPart),
                      std::string::npos)
                << exception.error().userInfoValue(platform::kLocalizedFailureReasonKey);
        }
    }
    // The library's state is whole again for the next script.
    EXPECT_EQ(ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/").size(), 1u);
}

TEST(ProxyAutoConfigurationTest, ScriptsRunFromFilesAndFromHttp) {
    testsupport::TempDir dir;
    LoopbackHttpServer server;
    const std::string body = script("return host == '10.9.8.7' ? 'PROXY 127.0.0.1:3128' : 'DIRECT';");
    std::ofstream(dir / "proxy with space.pac") << body;
    std::ofstream(dir / "huge.pac") << std::string(ProxyAutoConfiguration::kMaxScriptSize + 1, ' ') << body;
    // Exactly the bound is still taken.
    std::string exact = body;
    exact.resize(ProxyAutoConfiguration::kMaxScriptSize, ' ');
    server.on("/proxy.pac", ScriptedResponse::ok(body));
    server.on("/exact.pac", ScriptedResponse::ok(exact));
    server.on("/moved.pac", ScriptedResponse::redirect(302, "/proxy.pac"));
    server.on("/huge.pac", ScriptedResponse::ok(std::string(ProxyAutoConfiguration::kMaxScriptSize + 1, ' ')));
    server.on("/auth.pac", ScriptedResponse::withStatus(407, "Proxy Authentication Required"));
    server.on("/missing.pac", ScriptedResponse::withStatus(404, "Not Found"));
    server.on("/throws.pac", ScriptedResponse::ok(script("throw 1;")));

    const std::string fileURL = ProxyAutoConfiguration::fileURLWithPath((dir / "proxy with space.pac").string());
    EXPECT_NE(fileURL.find("proxy%20with%20space.pac"), std::string::npos);
    const std::vector<ProxyDescription> viaSquid = {{Type::HTTP, "127.0.0.1", 3128u, std::nullopt}};
    struct Case {
        const char* name;
        std::string pacURL;
        const char* target;
        std::optional<std::vector<ProxyDescription>> proxies;
        long errorCode;
    } cases[] = {
        {"file", fileURL, "http://10.9.8.7/x", viaSquid, 0},
        {"file, other host", fileURL, "http://10.9.8.6/x",
         std::vector<ProxyDescription>{{Type::None, std::nullopt, std::nullopt, std::nullopt}}, 0},
        {"file too large", ProxyAutoConfiguration::fileURLWithPath((dir / "huge.pac").string()), "http://10.9.8.7/",
         std::nullopt, CurlErrorTranslation::kPACFileError},
        {"missing file", ProxyAutoConfiguration::fileURLWithPath((dir / "none.pac").string()), "http://10.9.8.7/",
         std::nullopt, CurlErrorTranslation::kPACFileError},
        {"http", server.url("/proxy.pac"), "https://10.9.8.7/secret", viaSquid, 0},
        {"http exactly the bound", server.url("/exact.pac"), "https://10.9.8.7/", viaSquid, 0},
        {"http redirected", server.url("/moved.pac"), "http://10.9.8.7/", viaSquid, 0},
        {"http too large", server.url("/huge.pac"), "http://10.9.8.7/", std::nullopt,
         CurlErrorTranslation::kPACFileError},
        {"http needs authentication", server.url("/auth.pac"), "http://10.9.8.7/", std::nullopt,
         CurlErrorTranslation::kPACFileAuth},
        {"http not found", server.url("/missing.pac"), "http://10.9.8.7/", std::nullopt,
         CurlErrorTranslation::kPACFileError},
        {"http script throws", server.url("/throws.pac?token=hidden"), "http://10.9.8.7/", std::nullopt,
         CurlErrorTranslation::kPACFileError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runPac(c.pacURL, c.target);
        ASSERT_TRUE(outcome.called);
        EXPECT_EQ(outcome.proxies, c.proxies);
        if (c.errorCode == 0) {
            EXPECT_FALSE(outcome.error);
        } else {
            ASSERT_TRUE(outcome.error);
            EXPECT_EQ(outcome.error->code(), c.errorCode);
            for (const auto& [key, value] : outcome.error->userInfo()) {
                EXPECT_EQ(value.find("hidden"), std::string::npos) << key;
            }
        }
    }
}

TEST(ProxyAutoConfigurationTest, ASlowFetchEndsAtTheTimeLimit) {
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok(script("return 'DIRECT';"));
    held.holdBeforeHead = "never";
    server.on("/slow.pac", held);
    ProxyAutoConfiguration::setFetchTimeLimitForTest(300ms);
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = runPac(server.url("/slow.pac"), "http://10.0.0.1/");
    const auto took = std::chrono::steady_clock::now() - started;
    ProxyAutoConfiguration::setFetchTimeLimitForTest(0ms);
    server.release("never");
    ASSERT_TRUE(outcome.called);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->code(), CurlErrorTranslation::kPACFileError);
    EXPECT_NE(outcome.error->userInfoValue(platform::kLocalizedFailureReasonKey).find("timed out"), std::string::npos);
    EXPECT_GE(took, 300ms);
    EXPECT_EQ(ProxyAutoConfiguration::kFetchTimeLimit, std::chrono::seconds(30));
}

// A script that never returns, or allocates without end, fails like any failing script once it
// overruns its bounds, and leaves the library whole for the next one. The hang bound only keeps a
// script that is never stopped from holding the run: the process ends with the failure.
TEST(ProxyAutoConfigurationTest, AScriptThatNeverEndsOrNeverStopsAllocatingFailsAtItsBounds) {
    struct Case {
        const char* name;
        std::string script;
    } cases[] = {
        {"loops", script("while (true) {} return 'DIRECT';")},
        {"allocates",
         script("var kept = []; while (true) { kept.push(new Array(65536).join('x')); } return 'DIRECT';")},
    };
    ProxyAutoConfiguration::setScriptTimeLimitForTest(1500ms);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = std::make_shared<std::promise<std::optional<Error>>>();
        std::future<std::optional<Error>> ended = outcome->get_future();
        std::thread([outcome, text = c.script] {
            try {
                ProxyAutoConfiguration::evaluate(text, "http://a.test/");
                outcome->set_value(std::nullopt);
            } catch (const ErrorException& exception) {
                outcome->set_value(exception.error());
            }
        }).detach();
        if (ended.wait_for(60s) != std::future_status::ready) {
            std::fprintf(stderr, "hang bound: the script \"%s\" was never stopped\n", c.name);
            std::_Exit(1);
        }
        const std::optional<Error> error = ended.get();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), platform::kCFNetworkErrorDomain);
        EXPECT_EQ(error->code(), CurlErrorTranslation::kPACFileError);
    }
    ProxyAutoConfiguration::setScriptTimeLimitForTest(0ms);
    EXPECT_EQ(ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/").size(), 1u);
}

TEST(ProxyAutoConfigurationTest, OnlyHttpHttpsAndFileScriptsCanStart) {
    auto ignore = [](const std::vector<ProxyDescription>*, const std::optional<Error>&) {};
    EXPECT_EQ(ProxyAutoConfiguration::execute("ftp://10.0.0.1/p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_EQ(ProxyAutoConfiguration::execute("http:///p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_EQ(ProxyAutoConfiguration::execute("http://10.0.0.1/p.pac", "no target", ignore), nullptr);
    EXPECT_NE(ProxyAutoConfiguration::execute("file:///p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_THROW(ProxyAutoConfiguration::fileURLWithPath(std::string("a\0b", 3)), ErrorException);
    EXPECT_THROW(ProxyAutoConfiguration::fileURLWithPath(""), ErrorException);
}

}  // namespace
