#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/cfnetwork/HttpReadStream.h"
#include "tests/platform/cfnetwork/StreamExchange.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TempDir.h"

// posix_spawnp hands this process's environment to every child unchanged.
extern char** environ;

namespace {

using namespace platform::cfnetwork;
using cfnetworktest::ExchangeResult;
using cfnetworktest::runExchange;
using testsupport::LoopbackHttpServer;
using testsupport::ScriptedResponse;
using testsupport::TempDir;

// A TLS origin on 127.0.0.1 (python3's http.server behind its ssl module) with a certificate made
// for this run, valid for the address 127.0.0.1 only.
const char* kServerScript = R"PY(
import http.server, ssl, sys
cert, key, plain = sys.argv[1], sys.argv[2], sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def answer(self, status, headers, body):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        port = self.server.server_address[1]
        if self.path == "/ok":
            self.answer(200, [], b"secure")
        elif self.path == "/down":
            self.answer(302, [("Location", "http://127.0.0.1:%s/plain" % plain)], b"")
        elif self.path == "/up":
            self.answer(302, [("Location", "https://127.0.0.1:%d/ok" % port)], b"")
        else:
            self.answer(404, [], b"none")
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// Runs argv (no shell); answers the pid, or -1. With `out`, the child's stdout goes to a pipe.
pid_t spawn(const std::vector<std::string>& args, int* out) {
    // The pointers refer to the strings held in args, which outlive the spawn call. argv ends with
    // the null pointer that exec requires.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    int pipeFds[2] = {-1, -1};
    if (out) {
        // O_CLOEXEC keeps both pipe ends out of the child. The one exception is the copy placed on
        // the child's stdout, because a descriptor made by dup2 does not carry that flag.
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end, so reads on the other end report end of file once the child
    // exits or closes its stdout.
    if (out) {
        ::close(pipeFds[1]);
        *out = pipeFds[0];
    }
    // posix_spawnp returns an error number instead of setting errno; any non-zero result becomes
    // -1 here.
    return rc == 0 ? pid : -1;
}

bool runToEnd(const std::vector<std::string>& args) {
    pid_t pid = spawn(args, nullptr);
    if (pid < 0) return false;
    int status = 0;
    // True only when waitpid reaped this child and the child exited normally with status 0. A
    // signal or a non-zero exit status gives false.
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class HttpReadStreamPeersTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert_ = (dir_ / "cert.pem").string();
        const std::string key = (dir_ / "key.pem").string();
        if (!runToEnd({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert_,
                       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})) {
            GTEST_SKIP() << "openssl could not make a certificate";
        }
        const std::string script = (dir_ / "server.py").string();
        std::ofstream(script) << kServerScript;
        int out = -1;
        // The script receives the certificate, the key and the plain server's port, which it puts
        // into the /down redirect.
        pid_ = spawn({"python3", script, cert_, key, std::to_string(plain_.port())}, &out);
        if (pid_ < 0) GTEST_SKIP() << "python3 is not available";
        std::string line;
        pollfd p{out, POLLIN, 0};
        // Reads until a newline arrives, the pipe closes, or 30 seconds pass with nothing to read.
        // The script prints its port only after it has wrapped its socket for TLS.
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 30000) > 0) {
            char buffer[64];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) break;
            line.append(buffer, static_cast<size_t>(n));
        }
        ::close(out);
        ASSERT_NE(line.find('\n'), std::string::npos) << "the TLS server did not start";
        // std::stoi stops at the newline, so a line of "43123\n" gives 43123.
        port_ = std::stoi(line);
    }

    void TearDown() override {
        // The CA file is set on the class, not on one stream. Clearing it keeps a later test from
        // trusting this run's certificate.
        HttpReadStream::setCertificateAuthorityFileForTest("");
        // SIGTERM ends serve_forever, and waitpid reaps the child so it does not linger after the
        // test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Always uses the TLS server's port, so cases differ only in the host name they put in the
    // URL.
    std::string url(const std::string& host, const std::string& path) const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }

    ExchangeResult fetch(const std::string& target, bool validatesChain) {
        auto request = HttpMessage::createRequest("GET", target);
        // Uses default exchange options. The callback receives the stream and sets whether its
        // certificate chain is validated.
        return runExchange(request, {}, [validatesChain](HttpReadStream& s) {
            s.setSSLSettings(HttpReadStream::SSLSettings{validatesChain});
        });
    }

    TempDir dir_;
    LoopbackHttpServer plain_;
    std::string cert_;
    pid_t pid_ = -1;
    int port_ = 0;
};

TEST_F(HttpReadStreamPeersTest, CertificateChecksDecideWhoIsTrusted) {
    // Each case sets three things: whether the generated certificate is the trusted authority,
    // whether the chain is checked, and which host name the URL carries.
    struct Case {
        const char* name;
        bool trustProjectCA;
        bool validatesChain;
        const char* host;
        long expectedStatus;  // 0: success
    };
    const Case cases[] = {
        {"trusted through the project CA", true, true, "127.0.0.1", 0},
        {"unknown self-signed certificate", false, true, "127.0.0.1", -9812},
        {"chain check turned off by the client", false, false, "127.0.0.1", 0},
        // Turning the chain check off never turns off the host-name check.
        {"wrong host with the chain check off", false, false, "localhost", -9843},
        {"wrong host with a trusted chain", true, true, "localhost", -9843},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path adds no authority, so the self-signed certificate is unknown to the chain
        // check.
        HttpReadStream::setCertificateAuthorityFileForTest(c.trustProjectCA ? cert_ : "");
        ExchangeResult result = fetch(url(c.host, "/ok"), c.validatesChain);
        // Non-zero expectations are codes in the OSStatus error domain, compared as they stand.
        // The localized failure reason is printed when a code differs.
        if (c.expectedStatus == 0) {
            ASSERT_FALSE(result.error.has_value()) << result.error->description();
            EXPECT_EQ(result.body, "secure");
        } else {
            ASSERT_TRUE(result.error.has_value());
            EXPECT_EQ(result.error->domain(), platform::kOSStatusErrorDomain);
            EXPECT_EQ(result.error->code(), c.expectedStatus)
                << result.error->userInfoValue(platform::kLocalizedFailureReasonKey);
        }
    }
}

TEST_F(HttpReadStreamPeersTest, RedirectFromHttpsToHttpIsRefused) {
    // The chain is trusted here, so only the redirect target decides each outcome.
    HttpReadStream::setCertificateAuthorityFileForTest(cert_);
    plain_.on("/plain", ScriptedResponse::ok("downgraded"));

    ExchangeResult down = fetch(url("127.0.0.1", "/down"), true);
    ASSERT_TRUE(down.error.has_value());
    EXPECT_EQ(down.error->domain(), platform::kCFNetworkErrorDomain);
    EXPECT_EQ(down.error->code(), CurlErrorTranslation::kHTTPBadURL);
    // The plain server saw no request, so the downgrade was refused before any connection to it
    // was made.
    EXPECT_EQ(plain_.requestCount(), 0u);

    // /up redirects to https on the same host and port, and that redirect is followed to /ok.
    ExchangeResult up = fetch(url("127.0.0.1", "/up"), true);
    ASSERT_FALSE(up.error.has_value()) << up.error->description();
    EXPECT_EQ(up.body, "secure");
    EXPECT_EQ(up.finalUrl, url("127.0.0.1", "/ok"));
}

}  // namespace
