#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that a test opens and closes at will, for code that only asks whether
// something listens there: bound to port 0 when made, then listening (connections wait in the
// backlog, never accepted); close() stops the listening, so connections are refused, and listen()
// listens on the same port again. The port stays the object's all along: a second socket bound
// to it without listening keeps other processes (another test's server) from taking it while
// nothing listens, and lets the listening socket come back (both share it by SO_REUSEPORT).
//
// Threads: the test's thread only. Lifetime: the sockets are closed when the object goes.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }
    bool isListening() const { return fd_ >= 0; }
    // Listens on the port again; false when that fails.
    bool listen();
    void close();

private:
    bool bindAndListen(uint16_t port);

    int fd_ = -1;          // listening, while it does
    int reservedFd_ = -1;  // bound to the port, never listening
    uint16_t port_ = 0;
};

}  // namespace testsupport
