#include "tests/support/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {

// A socket bound to 127.0.0.1:port (0: one the system chooses) that shares the port with the
// object's other socket; -1 when it cannot be had. `reuseAddress`: a listener's port may be taken
// again while connections it closed wait out their time.
int boundLoopbackSocket(uint16_t port, bool reuseAddress) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const int yes = 1;
    if (reuseAddress) {
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LoopbackListener::LoopbackListener() {
    if (!bindAndListen(0)) {
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // Without SO_REUSEADDR: beside it, only a socket that shares the port by SO_REUSEPORT, as this
    // object's listener does, may bind it.
    reservedFd_ = boundLoopbackSocket(port_, false);
    if (reservedFd_ < 0) {
        close();
        throw std::runtime_error("cannot keep the port on 127.0.0.1");
    }
}

LoopbackListener::~LoopbackListener() {
    close();
    ::close(reservedFd_);
}

bool LoopbackListener::bindAndListen(uint16_t port) {
    const int fd = boundLoopbackSocket(port, true);
    if (fd < 0) {
        return false;
    }
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::listen(fd, SOMAXCONN) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    port_ = ntohs(address.sin_port);
    return true;
}

bool LoopbackListener::listen() { return isListening() || bindAndListen(port_); }

void LoopbackListener::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace testsupport
