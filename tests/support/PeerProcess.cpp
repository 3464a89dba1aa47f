#include "tests/support/PeerProcess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace testsupport {

using namespace std::chrono_literals;

uint16_t freeLoopbackPort() {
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

std::optional<std::string> findOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty()) continue;
        std::string candidate = folder + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

bool answersHttp(uint16_t port, const std::string& path, std::chrono::milliseconds wait) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
            pollfd p{fd, POLLIN, 0};
            char buffer[16] = {};
            if (::poll(&p, 1, static_cast<int>(wait.count())) > 0 && ::recv(fd, buffer, sizeof buffer - 1, 0) >= 8) {
                ok = std::string(buffer, 5) == "HTTP/";
            }
        }
    }
    ::close(fd);
    return ok;
}

PeerProcess::~PeerProcess() { stop(); }

bool PeerProcess::start(const std::vector<std::string>& argv, const std::filesystem::path& workingDirectory,
                        const std::vector<std::pair<std::string, std::string>>& environment,
                        const std::filesystem::path& logFile) {
    std::vector<std::string> environmentText;
    for (char** e = environ; *e != nullptr; ++e) environmentText.emplace_back(*e);
    for (const auto& [name, value] : environment) environmentText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environmentText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args(argv);
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);

    // Everything the child needs is made here: between fork and exec it may only make system calls.
    // A name without a slash is looked up on PATH (as posix_spawnp did); one not found is tried as
    // it is, so that exec reports it.
    const std::string program =
        args[0].find('/') != std::string::npos ? args[0] : findOnPath(args[0]).value_or(args[0]);
    const std::string log = logFile.string();
    const std::string folder = workingDirectory.string();
    // The child writes its errno here when exec fails; a successful exec closes the pipe unwritten.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return false;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (pid == 0) {
        // A test killed by its time-out or a sanitizer's abort never reaches the destructor: the
        // kernel ends the peer with it, so no server is left holding a port.
        // The peer starts with no signal blocked, whatever its starter blocks: stop() and the
        // parent-death signal below must reach it.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) == 0 && ::getppid() == parent) {
            const int input = ::open("/dev/null", O_RDONLY);
            const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (input >= 0 && output >= 0 && ::dup2(input, STDIN_FILENO) >= 0 && ::dup2(output, STDOUT_FILENO) >= 0 &&
                ::dup2(output, STDERR_FILENO) >= 0 && ::chdir(folder.c_str()) == 0) {
                if (input > STDERR_FILENO) ::close(input);
                if (output > STDERR_FILENO) ::close(output);
                ::execve(program.c_str(), argp.data(), envp.data());
            }
        }
        const int error = errno;
        [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        // It could not be started: reap the child that said so.
        int status = 0;
        ::waitpid(pid, &status, 0);
        return false;
    }
    pid_ = pid;
    return true;
}

namespace {

// Whether process `pid` holds the socket listening on 127.0.0.1:port (IPv4, /proc/net/tcp).
bool holdsListeningSocket(pid_t pid, uint16_t port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    std::string inode;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
        const size_t colon = local.find(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
        if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) {
            inode = node;
            break;
        }
    }
    if (inode.empty()) return false;
    const std::string wanted = "socket:[" + inode + "]";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == wanted) return true;
    }
    return false;
}

}  // namespace

bool PeerProcess::waitUntilAnswers(uint16_t port, const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;  // it exited: a port taken in the meantime, or a bad start
            return false;
        }
        // Asked only once the child holds the port: a probe of a port another process took would
        // be a request to that process (another test's server) that it never expected.
        if (holdsListeningSocket(pid_, port) && answersHttp(port, path)) return true;
        std::this_thread::sleep_for(20ms);  // polling a child that has no readiness signal
    }
    return false;
}

void PeerProcess::stop() {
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

void PeerProcess::killNow() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

bool PeerProcess::exited() {
    if (pid_ <= 0) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
    }
    return false;
}

}  // namespace testsupport
