#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A small SOCKS5 server on 127.0.0.1 (a port of the system's choosing): no authentication, the
// CONNECT command only, to targets named by an IPv4 address or by a name that is a literal
// loopback address ("127.0.0.1"); anything else is refused (reply 2, not allowed), so a test can
// never reach beyond loopback through it. Each accepted tunnel relays bytes both ways until one
// side closes.
//
// Threads: one accepting thread and one per connection, all ended and joined by the destructor;
//   the test's thread calls the accessors.
// Locks: mutex_ guards the records and the connection list; never held while a socket is read or
//   written.
// Lifetime: the destructor shuts every socket down and joins every thread before it returns.
class Socks5Server {
public:
    Socks5Server();
    ~Socks5Server();
    Socks5Server(const Socks5Server&) = delete;
    Socks5Server& operator=(const Socks5Server&) = delete;

    uint16_t port() const { return port_; }
    // "host:port" of every CONNECT asked for, in order, granted or not.
    std::vector<std::string> connectRequests() const;

private:
    void acceptLoop();
    void serve(int client);
    bool handshake(int client, int& upstream);
    void relay(int client, int upstream);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> connects_;
    std::vector<int> sockets_;  // open client and upstream sockets, shut down at the end
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

}  // namespace testsupport
