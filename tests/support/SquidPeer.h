#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// A real squid on 127.0.0.1, started by the test as its own child in the foreground (no daemon,
// no workers) and stopped by pid when the object goes. Its configuration, password file, logs
// and pid file live in a TempDir. It forwards to loopback servers only, caches nothing and,
// unless made without authentication, lets through only requests that carry the user and password
// the test chose: with Basic (an htpasswd file made by htpasswd) or Digest. Given a regular
// expression of URL paths, it asks for them only of requests whose path matches it.
//
// The access log records one line per request: the outcome ("TCP_DENIED/407", "TCP_MISS/200",
// "TCP_TUNNEL/200"), the method, the URL ("127.0.0.1:port" for CONNECT) and the user ("-" when
// none was accepted).
//
// Lifetime: construct, check started() (false with the reason in failure() when squid or
// htpasswd is missing or squid would not answer); the destructor stops the child and waits for it.
class SquidPeer {
public:
    enum class Authentication { None, Basic, Digest };

    SquidPeer(Authentication authentication, std::string user, std::string password, std::string guardedPaths = "");
    ~SquidPeer();
    SquidPeer(const SquidPeer&) = delete;
    SquidPeer& operator=(const SquidPeer&) = delete;

    bool started() const { return process_.running(); }
    const std::string& failure() const { return failure_; }

    uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string endpoint() const;
    // The access log's lines so far; waits (bounded) until at least `count` are there, since squid
    // writes a line only once it has finished the request.
    std::vector<std::string> accessLog(size_t count = 0,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    bool writeCredentials(Authentication authentication, const std::string& user, const std::string& password);
    bool startOnce(Authentication authentication, const std::string& guardedPaths);

    TempDir dir_;
    PeerProcess process_;  // after dir_: stopped before its folder goes
    uint16_t port_ = 0;
    std::string failure_;
};

}  // namespace testsupport
