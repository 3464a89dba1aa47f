#include "tests/support/Socks5Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace testsupport {

namespace {

bool readExactly(int fd, uint8_t* out, size_t length) {
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, out + got, length - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const uint8_t* data, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool reply(int fd, uint8_t code) {
    const uint8_t answer[] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
    return writeAll(fd, answer, sizeof answer);
}

}  // namespace

Socks5Server::Socks5Server() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

Socks5Server::~Socks5Server() {
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    if (listenFd_ >= 0) ::close(listenFd_);
}

std::vector<std::string> Socks5Server::connectRequests() const {
    std::lock_guard lock(mutex_);
    return connects_;
}

void Socks5Server::acceptLoop() {
    while (!stopping_) {
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (stopping_ || errno != EINTR) return;
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(client);
            return;
        }
        sockets_.push_back(client);
        threads_.emplace_back([this, client] { serve(client); });
    }
}

void Socks5Server::serve(int client) {
    int upstream = -1;
    if (handshake(client, upstream)) relay(client, upstream);
    std::lock_guard lock(mutex_);
    for (int fd : {client, upstream}) {
        if (fd < 0) continue;
        sockets_.erase(std::remove(sockets_.begin(), sockets_.end(), fd), sockets_.end());
        ::close(fd);
    }
}

bool Socks5Server::handshake(int client, int& upstream) {
    uint8_t head[2];
    if (!readExactly(client, head, 2) || head[0] != 5) return false;
    uint8_t methods[255];
    if (!readExactly(client, methods, head[1])) return false;
    const bool noAuthOffered = std::find(methods, methods + head[1], 0) != methods + head[1];
    const uint8_t choice[] = {5, static_cast<uint8_t>(noAuthOffered ? 0 : 0xFF)};
    if (!writeAll(client, choice, 2) || !noAuthOffered) return false;

    uint8_t request[4];
    if (!readExactly(client, request, 4) || request[0] != 5) return false;
    std::string host;
    if (request[3] == 1) {
        uint8_t ip[4];
        if (!readExactly(client, ip, 4)) return false;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        host = text;
    } else if (request[3] == 3) {
        uint8_t length = 0;
        if (!readExactly(client, &length, 1)) return false;
        host.resize(length);
        if (!readExactly(client, reinterpret_cast<uint8_t*>(host.data()), length)) return false;
    } else {
        reply(client, 8);  // address type not supported
        return false;
    }
    uint8_t portBytes[2];
    if (!readExactly(client, portBytes, 2)) return false;
    const uint16_t port = static_cast<uint16_t>(portBytes[0] << 8 | portBytes[1]);
    {
        std::lock_guard lock(mutex_);
        connects_.push_back(host + ":" + std::to_string(port));
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    const bool loopback =
        ::inet_pton(AF_INET, host.c_str(), &target.sin_addr) == 1 && (ntohl(target.sin_addr.s_addr) >> 24) == 127;
    if (request[1] != 1 || !loopback) {
        reply(client, request[1] != 1 ? 7 : 2);
        return false;
    }
    upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream < 0) return false;
    {
        std::lock_guard lock(mutex_);
        sockets_.push_back(upstream);
    }
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        reply(client, 5);  // connection refused
        return false;
    }
    return reply(client, 0);
}

void Socks5Server::relay(int client, int upstream) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    uint8_t buffer[16384];
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(fds[1 - i].fd, buffer, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace testsupport
