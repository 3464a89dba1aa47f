#include "platform/cfnetwork/ProxyAutoConfiguration.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/foundation/ErrorException.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/RunLoopSource.h"
#include "tests/support/Eventually.h"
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

// What a fetch or a script may take in the tests that are not about those limits: far more than
// either takes on a loaded machine under the sanitizers, so that only a fault reaches them.
constexpr std::chrono::seconds kGenerousLimit{60};

class ProxyAutoConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override {
        ProxyAutoConfiguration::setFetchTimeLimitForTest(kGenerousLimit);
        ProxyAutoConfiguration::setScriptTimeLimitForTest(kGenerousLimit);
    }
    void TearDown() override {
        ProxyAutoConfiguration::setFetchTimeLimitForTest(0ms);
        ProxyAutoConfiguration::setScriptTimeLimitForTest(0ms);
    }
};

struct Outcome {
    bool called = false;
    std::optional<std::vector<ProxyDescription>> proxies;
    std::optional<Error> error;
};

// Runs one PAC execution the way the stream stack does: the source in a private mode of this
// thread's loop, the loop run in that mode until the callback stops it (bounded here only against a
// hang: the fetch and the script have limits of their own, below the bound).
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
    loop.runInMode(kMode, 3 * kGenerousLimit);
    loop.removeSource(source, kMode);
    return outcome;
}

TEST_F(ProxyAutoConfigurationTest, AnswersAreParsedIntoDescriptions) {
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

TEST_F(ProxyAutoConfigurationTest, TheScriptSeesOnlyWhatItNeedsOfTheTarget) {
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

TEST_F(ProxyAutoConfigurationTest, FailingScriptsAreErrorsOfThePacDomain) {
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

TEST_F(ProxyAutoConfigurationTest, ScriptsRunFromFilesAndFromHttp) {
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

TEST_F(ProxyAutoConfigurationTest, ASlowFetchEndsAtTheTimeLimit) {
    LoopbackHttpServer server;
    ScriptedResponse held = ScriptedResponse::ok(script("return 'DIRECT';"));
    held.holdBeforeHead = "never";
    server.on("/slow.pac", held);
    ProxyAutoConfiguration::setFetchTimeLimitForTest(300ms);
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome = runPac(server.url("/slow.pac"), "http://10.0.0.1/");
    const auto took = std::chrono::steady_clock::now() - started;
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
TEST_F(ProxyAutoConfigurationTest, AScriptThatNeverEndsOrNeverStopsAllocatingFailsAtItsBounds) {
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
    ProxyAutoConfiguration::setScriptTimeLimitForTest(kGenerousLimit);
    EXPECT_EQ(ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/").size(), 1u);
}

// A program that cannot be started is not the script's failure: the error is of the POSIX domain
// (the stream stack leaves discovery on for it), and the next evaluation starts the program again.
TEST_F(ProxyAutoConfigurationTest, AProgramThatCannotStartIsNoFailureOfTheScript) {
    testsupport::TempDir dir;
    std::ofstream(dir / "not-a-program") << "plain text";
    const struct {
        const char* name;
        std::string program;
        long code;  // the platform's error number
    } rows[] = {
        {"missing", (dir / "missing").string(), CurlErrorTranslation::platformErrno(ENOENT)},
        {"not executable", (dir / "not-a-program").string(), CurlErrorTranslation::platformErrno(EACCES)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProxyAutoConfiguration::setHelperProgramForTest(row.program);
        std::optional<Error> error;
        try {
            ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/");
        } catch (const ErrorException& exception) {
            error = exception.error();
        }
        ProxyAutoConfiguration::setHelperProgramForTest("");
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain);
        EXPECT_EQ(error->code(), row.code);
        EXPECT_NE(error->userInfoValue(platform::kLocalizedFailureReasonKey).find(row.program), std::string::npos);
        EXPECT_EQ(ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/").size(), 1u);
    }
}

// The program a script runs in has this process's rights: one that another user could change, or
// put in its place (its folder, or one above, writable by others without the sticky bit, or a file
// of another user's), is not run. Each program here is a script that notes it ran and then runs the
// real program, which the build puts beside this test.
TEST_F(ProxyAutoConfigurationTest, AProgramAnotherUserCouldChangeIsNotRun) {
    testsupport::TempDir dir;
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/exe").parent_path() / ProxyAutoConfiguration::kHelperProgramName;
    ASSERT_TRUE(std::filesystem::exists(real)) << real;
    const std::filesystem::path ran = dir / "ran";
    // The program `folder`/vesk-pac-helper in a folder of mode `folderMode`, itself of mode `mode`.
    const auto place = [&](const std::string& folder, mode_t folderMode, mode_t mode) {
        const std::filesystem::path at = dir / folder;
        std::filesystem::create_directories(at);
        const std::filesystem::path program = at / ProxyAutoConfiguration::kHelperProgramName;
        std::ofstream(program) << "#!/bin/sh\necho ran >> '" << ran.string() << "'\nexec '" << real.string() << "'\n";
        EXPECT_EQ(::chmod(program.c_str(), mode), 0);
        EXPECT_EQ(::chmod(at.c_str(), folderMode), 0);
        return program;
    };
    const struct {
        const char* name;
        std::function<std::filesystem::path()> make;  // an empty path: this run cannot make it
        bool runs;
    } rows[] = {
        {"in a folder of the user's", [&] { return place("private", 0700, 0700); }, true},
        {"in a folder others may write to with the sticky bit", [&] { return place("sticky", 01777, 0755); }, true},
        {"in a folder others may write to", [&] { return place("open", 0777, 0755); }, false},
        {"in a folder its group may write to", [&] { return place("group", 0775, 0755); }, false},
        {"below a folder others may write to",
         [&] {
             const std::filesystem::path program = place("above/below", 0700, 0755);
             EXPECT_EQ(::chmod((dir / "above").c_str(), 0777), 0);
             return program;
         },
         false},
        {"a file others may write to", [&] { return place("writable", 0700, 0777); }, false},
        {"a link in a folder of the user's to a program in a folder others may write to",
         [&] {
             const std::filesystem::path target = place("linked-open", 0777, 0755);
             std::filesystem::create_directories(dir / "linked-private");
             const std::filesystem::path link = dir / "linked-private" / ProxyAutoConfiguration::kHelperProgramName;
             std::filesystem::create_symlink(target, link);
             return link;
         },
         false},
        {"a file of another user's",
         [&] {
             const std::filesystem::path program = place("theirs", 0700, 0755);
             const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;
             return ::chown(program.c_str(), other, other) == 0 ? program : std::filesystem::path();
         },
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(ran);
        const std::filesystem::path program = row.make();
        if (program.empty()) {
            std::printf("[  SKIPPED ] %s: giving a file to another user needs root\n", row.name);
            continue;
        }
        ProxyAutoConfiguration::setHelperProgramForTest(program.string());
        std::optional<Error> error;
        try {
            EXPECT_EQ(ProxyAutoConfiguration::evaluate(script("return 'DIRECT';"), "http://a.test/").size(), 1u);
        } catch (const ErrorException& exception) {
            error = exception.error();
        }
        ProxyAutoConfiguration::setHelperProgramForTest("");
        EXPECT_EQ(std::filesystem::exists(ran), row.runs);
        if (row.runs) {
            EXPECT_FALSE(error) << error->description();
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->domain(), platform::kPOSIXErrorDomain) << "no failure of the script";
            EXPECT_EQ(error->code(), CurlErrorTranslation::platformErrno(EPERM));
        }
    }
}

// The processes this one started that are still running.
std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> children;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "pid (command) state ppid ...": the command may hold blanks and parentheses.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid() && state != "Z") children.push_back(std::stoi(name));
    }
    return children;
}

std::string programOf(pid_t process) {
    std::error_code ignored;
    return std::filesystem::read_symlink("/proc/" + std::to_string(process) + "/exe", ignored).string();
}

// A script runs in a program of its own that holds no descriptor of this process but its own
// channel: a listening socket the client opened without close-on-exec and closes while a script
// runs refuses connections at once, rather than stay open in the script's process.
TEST_F(ProxyAutoConfigurationTest, AScriptHoldsNoDescriptorOfTheProcess) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    const int yes = 1;
    ASSERT_EQ(::setsockopt(listener, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // A socket that keeps the port once the listener is closed, without listening: another
    // process's server cannot take the port and accept the connection meant to be refused.
    const int keeper = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(keeper, 0);
    ASSERT_EQ(::setsockopt(keeper, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes), 0);
    ASSERT_EQ(::bind(keeper, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    ProxyAutoConfiguration::setScriptTimeLimitForTest(6s);
    std::future<void> evaluated = std::async(std::launch::async, [] {
        EXPECT_THROW(ProxyAutoConfiguration::evaluate(script("while (true) {} return 'DIRECT';"), "http://a.test/"),
                     ErrorException);
    });
    pid_t runner = 0;
    ASSERT_TRUE(testsupport::eventually([&] {
        const std::vector<pid_t> children = childrenOfThisProcess();
        if (!children.empty()) runner = children.front();
        return runner != 0;
    }));
    // Until it runs a program of its own, the new process is a copy of this one (a process that
    // has gone, killed at its time limit, has no program to show).
    const std::string ours = programOf(::getpid());
    const bool ownProgram = testsupport::eventually(
        [&] {
            const std::string program = programOf(runner);
            return program.empty() || program != ours;
        },
        kGenerousLimit);
    ::close(listener);
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const bool accepted = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    EXPECT_TRUE(ownProgram) << "the script ran in a copy of this process";
    EXPECT_FALSE(accepted) << "the closed listener still accepted: the script's process held it";
    ::close(keeper);
    ASSERT_EQ(evaluated.wait_for(60s), std::future_status::ready);
}

TEST_F(ProxyAutoConfigurationTest, OnlyHttpHttpsAndFileScriptsCanStart) {
    auto ignore = [](const std::vector<ProxyDescription>*, const std::optional<Error>&) {};
    EXPECT_EQ(ProxyAutoConfiguration::execute("ftp://10.0.0.1/p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_EQ(ProxyAutoConfiguration::execute("http:///p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_EQ(ProxyAutoConfiguration::execute("http://10.0.0.1/p.pac", "no target", ignore), nullptr);
    EXPECT_NE(ProxyAutoConfiguration::execute("file:///p.pac", "http://a.test/", ignore), nullptr);
    EXPECT_THROW(ProxyAutoConfiguration::fileURLWithPath(std::string("a\0b", 3)), ErrorException);
    EXPECT_THROW(ProxyAutoConfiguration::fileURLWithPath(""), ErrorException);
}

}  // namespace
