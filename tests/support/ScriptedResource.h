#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/LoopbackHttpServer.h"

namespace testsupport {

// One thing a scripted resource does wrong, to the requests it is keyed to.
struct ResourceFault {
    enum class Kind {
        IgnoreRange,          // 200 with the whole resource
        NotSatisfiable,       // 416 with "bytes */<size>"
        ShiftedContentRange,  // the Content-Range starts one byte after the one asked for
        ShortContentRange,    // the Content-Range ends one byte before the one sent
        ShortRange,           // the answer (Content-Range, Content-Length, body) ends `bytes` (1 at
                              // least) before the range asked for
        Gzip,                 // the body gzipped, with "Content-Encoding: gzip", whatever was accepted
        Multipart,            // a 206 framed as "multipart/byteranges" with the range as its one part
        OverlongBody,         // no Content-Length: the body runs `bytes` (1 at least) past its
                              // Content-Range, then the connection closes
        UnknownTotal,         // the Content-Range total is "*"
        Total,                // the Content-Range total is `total` (any text)
        NoContentLength,      // no Content-Length: the body ends when the connection closes
        CloseAfterBodyBytes,  // an orderly close after `bytes` body bytes
        ResetAfterBodyBytes,  // an abortive close (RST) after `bytes` body bytes
        Status,               // answers `status` (a server error, say) with a short text body
        Delay,                // waits `delay` before the head
        Hold,                 // waits for LoopbackHttpServer::release(gate) before the head
    };
    Kind kind = Kind::IgnoreRange;
    // The first byte of the Range the fault answers; nullopt: every request, with or without Range.
    std::optional<uint64_t> rangeStart;
    // Which request for that range start (1 the first, 2 the next...); 0: every one.
    int attempt = 0;
    size_t bytes = 0;
    std::chrono::milliseconds delay{0};
    std::string gate;
    std::string total;
    int status = 503;
};

// A resource whose byte i is a function of a seed and i, served by a LoopbackHttpServer with single
// byte ranges, an ETag and a Last-Modified, and with faults keyed by range and attempt. Any range of
// it can be checked against `bytes()` without keeping the resource.
//
// Threads: the handler runs on the server's connection threads, several at once; it keeps its
//   request counters under its own mutex. Lifetime: the handler holds what it needs by shared
//   pointer and may outlive this object.
struct ScriptedResource {
    uint64_t seed = 1;
    uint64_t size = 0;
    std::string etag = "\"vesk-resource-1\"";
    std::string lastModified = "Mon, 14 Dec 2026 10:00:00 GMT";
    // After this many requests (0: never) every answer carries `changedEtag` instead.
    size_t etagChangesAfter = 0;
    std::string changedEtag = "\"vesk-resource-2\"";
    // A resource replaced without an ETag (set `etag` empty: no ETag header is sent): after this
    // many requests (0: never) every answer carries `changedLastModified` instead.
    size_t lastModifiedChangesAfter = 0;
    std::string changedLastModified = "Mon, 14 Dec 2026 10:00:01 GMT";
    std::vector<ResourceFault> faults;

    // Byte `index` of the resource made from `seed`.
    static unsigned char byteAt(uint64_t seed, uint64_t index);
    // `count` bytes from byte `first`.
    static std::string bytes(uint64_t seed, uint64_t first, uint64_t count);
    std::string bytes(uint64_t first, uint64_t count) const { return bytes(seed, first, count); }
    std::string all() const { return bytes(seed, 0, size); }
    // Writes the whole resource to `path` (for resources served by another peer).
    static void writeFile(const std::string& path, uint64_t seed, uint64_t size);

    // The server's handler for this resource, as scripted now (later changes to this object do
    // not reach it).
    LoopbackHttpServer::Handler handler() const;
};

// The Range headers of the recorded requests to `path`, in arrival order ("" for none).
std::vector<std::string> rangeLog(const LoopbackHttpServer& server, const std::string& path);

}  // namespace testsupport
