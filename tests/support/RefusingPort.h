#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

// A port on 127.0.0.1 where connections are refused for as long as the object lives. Its socket is
// bound there without listening (and without SO_REUSEADDR), so no other process, another test's
// server included, can take the port meanwhile: the port of a server that was made and destroyed
// again can, and a connection meant to be refused would then reach that server.
//
// Threads: any. Lifetime: the port is let go when the object goes.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string url(std::string_view pathAndQuery) const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace testsupport
