#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/PeerProcess.h"
#include "tests/support/TempDir.h"

namespace testsupport {

// A real nginx on 127.0.0.1, started by the test as its own child in the foreground and stopped
// by pid when the object goes. Everything it reads and writes (configuration, served files, logs,
// pid file, certificates) lives in a TempDir, so it needs no root paths and no privileges.
//
// It serves three origins:
//   http   plain HTTP: static files under "/", gzip for text/plain, "/moved" (302 to
//          "/hello.txt"), "/method" (answers 200 with the request's method as its body)
//   https  the same files over TLS, with a certificate issued for 127.0.0.1 by a CA made for
//          this run (caFile())
//   selfSigned  TLS with a self-signed certificate nobody trusts
// The access log records "<method> <uri> <status> <gzip ratio>" per request.
//
// Lifetime: construct, check started() (false with the reason in failure() when nginx or openssl
// is missing or nginx would not answer); the destructor stops the child and waits for it.
class NginxPeer {
public:
    NginxPeer();
    ~NginxPeer();
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    bool started() const { return process_.running(); }
    const std::string& failure() const { return failure_; }

    std::string url(const std::string& path) const;
    std::string httpsUrl(const std::string& path) const;
    std::string selfSignedUrl(const std::string& path) const;
    // The PEM file of the CA that issued the https origin's certificate.
    std::string caFile() const;

    // Writes `content` to the served file `name` (relative to the document root).
    void serveFile(const std::string& name, const std::string& content) const;
    // Where the served file `name` lives, for files too large to pass through memory.
    std::string servedFilePath(const std::string& name) const;
    // The last access-log line that starts with `prefix` ("GET /hello.txt "), or "" when none
    // came within `timeout`: nginx writes a line only once it has finished the response.
    std::string accessLogLine(const std::string& prefix, std::chrono::milliseconds timeout) const;

private:
    bool makeCertificates();
    bool startOnce();

    TempDir dir_;
    PeerProcess process_;  // after dir_: stopped before its folder goes
    uint16_t httpPort_ = 0;
    uint16_t httpsPort_ = 0;
    uint16_t selfSignedPort_ = 0;
    std::string failure_;
};

}  // namespace testsupport
