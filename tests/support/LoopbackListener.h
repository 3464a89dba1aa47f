#pragma once

#include <cstdint>

namespace testsupport {

// A TCP port on 127.0.0.1 that a test opens and closes at will, for code that only asks whether
// something listens there: bound to port 0 when made, then listening (connections wait in the
// backlog, never accepted); close() frees the port, listen() takes the same port again.
//
// Threads: the test's thread only. Lifetime: the socket is closed when the object goes.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    uint16_t port() const { return port_; }
    bool isListening() const { return fd_ >= 0; }
    // Listens on the port again; false when the port cannot be had back.
    bool listen();
    void close();

private:
    bool bindAndListen(uint16_t port);

    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
