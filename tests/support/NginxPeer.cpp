#include "tests/support/NginxPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/CommandLineTool.h"

extern char** environ;

namespace testsupport {

namespace {

using namespace std::chrono_literals;

// A port the kernel had free a moment ago. Another process may take it before nginx binds it;
// the start is then retried with fresh ports.
uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

bool run(const std::vector<std::string>& argv) {
    try {
        return runCommandLineTool(argv).exitStatus == 0;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// One GET of "/" answered with an HTTP status line means nginx is serving.
bool getAnswers(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            pollfd p{fd, POLLIN, 0};
            char buffer[16] = {};
            if (::poll(&p, 1, 1000) > 0 && ::recv(fd, buffer, sizeof buffer - 1, 0) >= 8) {
                ok = std::string(buffer, 5) == "HTTP/";
            }
        }
    }
    ::close(fd);
    return ok;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

NginxPeer::NginxPeer() {
    std::filesystem::create_directories(dir_ / "www");
    std::filesystem::create_directories(dir_ / "temp");
    serveFile("index.html", "<html>peer</html>\n");
    if (!makeCertificates()) {
        failure_ = "openssl could not make the certificates";
        return;
    }
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        if (!startOnce()) return;
    }
    if (pid_ <= 0 && failure_.empty()) failure_ = "nginx did not answer: " + readFile(dir_ / "nginx.stderr") + readFile(dir_ / "error.log");
}

NginxPeer::~NginxPeer() { stop(); }

bool NginxPeer::makeCertificates() {
    const std::string d = dir_.str() + "/";
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::ofstream(d + "server.ext") << "subjectAltName=IP:127.0.0.1\n";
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
    httpPort_ = freePort();
    httpsPort_ = freePort();
    selfSignedPort_ = freePort();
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

    const std::vector<std::string> args = {"nginx", "-e", d + "error.log", "-p", d, "-c", d + "nginx.conf",
                                           "-g", "daemon off;"};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string errors = d + "nginx.stderr";
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "nginx", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        failure_ = "nginx is not installed";
        return false;
    }
    pid_ = pid;
    if (answers(10s)) return true;
    stop();
    return true;
}

bool NginxPeer::answers(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // It exited (a port taken in the meantime, or a bad configuration).
            pid_ = -1;
            return false;
        }
        if (getAnswers(httpPort_)) return true;
        std::this_thread::sleep_for(20ms);  // polling a child that has no readiness signal
    }
    return false;
}

void NginxPeer::stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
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
    std::ofstream(dir_.path() / "www" / name, std::ios::binary) << content;
}

std::string NginxPeer::servedFilePath(const std::string& name) const {
    return (dir_.path() / "www" / name).string();
}

std::string NginxPeer::accessLogLine(const std::string& prefix, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::istringstream text(readFile(dir_ / "access.log"));
        std::string line, found;
        while (std::getline(text, line)) {
            if (line.compare(0, prefix.size(), prefix) == 0) found = line;
        }
        if (!found.empty() || std::chrono::steady_clock::now() >= deadline) return found;
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace testsupport
