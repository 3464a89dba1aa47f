/*
 * Starts a private nginx for tests. The constructor lays out a document root and temp folders in
 * the TempDir, makes the TLS files with the openssl tool, then writes a configuration on three
 * newly picked loopback ports and starts nginx as a child. It retries with new ports when nginx
 * does not answer. The URL accessors use the ports of the last attempt, and accessLogLine reads
 * the log that the configuration's log_format fills.
 */
#include "tests/support/NginxPeer.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/CommandLineTool.h"
#include "tests/support/PeerProcess.h"

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// True only when the tool ran and exited with status 0. A runtime_error from runCommandLineTool
// counts as a failure instead of leaving the constructor.
bool run(const std::vector<std::string>& argv) {
    try {
        return runCommandLineTool(argv).exitStatus == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

}  // namespace

NginxPeer::NginxPeer() {
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "temp");
    // Written before nginx starts, so "/" has a file to answer with when startOnce probes it.
    serveFile("index.html", "<html>peer</html>\n");
    if (!makeCertificates()) {
        failure_ = "openssl could not make the certificates";
        return;
    }
    // There are at most five attempts, each with new ports. The loop stops early once the child
    // answers, or when startOnce returns false because nginx could not be started at all.
    for (int attempt = 0; attempt < 5 && !process_.running(); ++attempt) {
        if (!startOnce()) return;
    }
    if (!process_.running() && failure_.empty()) {
        // nginx.stderr holds both the child's stdout and stderr, as left by the last attempt.
        failure_ = "nginx did not answer: " + readWholeFile(dir_ / "nginx.stderr") + readWholeFile(dir_ / "error.log");
    }
}

NginxPeer::~NginxPeer() = default;

bool NginxPeer::makeCertificates() {
    const std::string d = dir_.str() + "/";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // Appends tail to a copy of head, so the key options follow the openssl subcommand.
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
    // The && chain skips the rest after the first failure. It makes a CA certificate, a server key
    // and request, that request signed by the CA with the IP subjectAltName from server.ext, and
    // an unrelated self-signed certificate for the third origin.
    return run(with(with({"openssl", "req", "-x509"}, ecKey),
                    {"-keyout", d + "ca.key", "-out", d + "ca.pem", "-days", "2", "-subj", "/CN=Peers Test CA"})) &&
           run(with(with({"openssl", "req"}, ecKey),
                    {"-keyout", d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"})) &&
           run({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
                "-CAcreateserial", "-out", d + "server.pem", "-days", "2", "-extfile", d + "server.ext"}) &&
           run(with(with({"openssl", "req", "-x509"}, ecKey),
                    {"-keyout", d + "self.key", "-out", d + "self.pem", "-days", "2", "-subj", "/CN=127.0.0.1",
                     "-addext", "subjectAltName=IP:127.0.0.1"}));
}

bool NginxPeer::startOnce() {
    // Each port is free only when picked, because freeLoopbackPort closes its socket. Another
    // process may take the port before nginx binds it, which the constructor's retries cover.
    httpPort_ = freeLoopbackPort();
    httpsPort_ = freeLoopbackPort();
    selfSignedPort_ = freeLoopbackPort();
    const std::string d = dir_.str() + "/";
    const std::string temp = d + "temp/";
    std::ofstream conf(d + "nginx.conf");
    // One process without a master: it runs as the test's own user and exits on SIGTERM.
    conf << "master_process off;\n"
         << "error_log " << d << "error.log warn;\n"
         << "pid " << d << "nginx.pid;\n"
         << "events { worker_connections 256; }\n"
         << "http {\n"
         << "  types { text/plain txt; text/html html; application/octet-stream bin; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format peer '$request_method $uri $status $gzip_ratio';\n"
         << "  access_log " << d << "access.log peer;\n"
         << "  client_body_temp_path " << temp << "body;\n"
         << "  proxy_temp_path " << temp << "proxy;\n"
         << "  fastcgi_temp_path " << temp << "fastcgi;\n"
         << "  uwsgi_temp_path " << temp << "uwsgi;\n"
         << "  scgi_temp_path " << temp << "scgi;\n"
         << "  keepalive_requests 100000;\n"
         << "  gzip on; gzip_types text/plain; gzip_min_length 1;\n"
         << "  root " << d << "www;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpPort_ << ";\n"
         << "    location = /moved { return 302 /hello.txt; }\n"
         << "    location = /method { default_type text/plain; return 200 $request_method; }\n"
         // Takes a body of any size and drops it: the far end of upload benchmarks.
         << "    location = /discard { client_max_body_size 0; return 201; }\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << httpsPort_ << " ssl;\n"
         << "    ssl_certificate " << d << "server.pem; ssl_certificate_key " << d << "server.key;\n"
         << "  }\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << selfSignedPort_ << " ssl;\n"
         << "    ssl_certificate " << d << "self.pem; ssl_certificate_key " << d << "self.key;\n"
         << "  }\n"
         << "}\n";
    conf.close();

    // "daemon off;" keeps nginx in the foreground, so the pid that PeerProcess holds is nginx
    // itself.
    const std::vector<std::string> args = {"nginx",          "-e", d + "error.log", "-p", d, "-c",
                                           d + "nginx.conf", "-g", "daemon off;"};
    // A false return ends the constructor's attempts.
    if (!process_.start(args, dir_.path(), {}, d + "nginx.stderr")) {
        failure_ = "nginx is not installed";
        return false;
    }
    // A peer that exited (a port taken in the meantime) or never answered is tried again.
    if (!process_.waitUntilAnswers(httpPort_, "/", 10s)) process_.stop();
    // Returns true even after stop(). The constructor then sees process_ not running and tries
    // again.
    return true;
}

std::string NginxPeer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string NginxPeer::httpsUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::string NginxPeer::selfSignedUrl(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(selfSignedPort_) + path;
}

std::string NginxPeer::caFile() const { return (dir_ / "ca.pem").string(); }

void NginxPeer::serveFile(const std::string& name, const std::string& content) const {
    // Binary mode writes the bytes as given, replacing any file of that name.
    std::ofstream(dir_.path() / "www" / name, std::ios::binary) << content;
}

std::string NginxPeer::servedFilePath(const std::string& name) const { return (dir_.path() / "www" / name).string(); }

std::string NginxPeer::accessLogLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The whole log is read again on each pass.
        std::istringstream text(readWholeFile(dir_ / "access.log"));
        std::string line, found;
        while (std::getline(text, line)) {
            // The last match wins. With "GET /a 200 -" and then "GET /a 304 -", the prefix "GET /a
            // " gives the second line. An empty prefix matches every line.
            if (line.compare(0, prefix.size(), prefix) == 0) found = line;
        }
        // One pass runs before the deadline is checked, so a zero timeout still reads the log
        // once.
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace testsupport
