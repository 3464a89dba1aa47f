#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived on the wire.
struct RecordedRequest {
    std::string method;
    std::string target;   // as on the request line, query included
    std::string version;  // "HTTP/1.1"
    HeaderList headers;   // in arrival order, names as sent
    std::string body;     // after chunked decoding; what had arrived when the connection ended
    bool bodyComplete = false;
    int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

    // The first value of `name` (compared without regard to case), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
    size_t headerCount(std::string_view name) const;
    // The target without its query.
    std::string path() const;
};

// How a server that honours single byte ranges answers a Range header (or none) for a resource of
// `size` bytes. Only "bytes=a-b", "bytes=a-" and "bytes=-n" are understood; anything else, and no
// header, gets the whole resource.
struct ByteRangeAnswer {
    enum class Kind { Whole, Partial, NotSatisfiable };
    Kind kind = Kind::Whole;
    uint64_t first = 0;  // Partial: the first and last byte, inclusive
    uint64_t last = 0;
};
ByteRangeAnswer answerByteRange(const std::optional<std::string>& range, uint64_t size);

// What the server does with one request. Every field has the plain default: a 200 with the body
// and a Content-Length, written at once.
struct ScriptedResponse {
    int status = 200;
    std::string reason = "OK";  // empty: a status line with no reason phrase
    HeaderList headers;
    std::string body;

    bool contentLength = true;  // add "Content-Length" (of the body as sent, after gzip)
    bool chunked = false;       // send the body with chunked transfer coding instead
    bool gzip = false;          // gzip the body and add "Content-Encoding: gzip"
    bool echoBody = false;      // the body is the request's body
    bool closeAfter = false;    // add "Connection: close" and close after the response

    // Timing and faults. Holds wait for `LoopbackHttpServer::release(name)` (or the server's end,
    // or a bound of 60 s); an empty name holds nothing.
    std::chrono::milliseconds delayBeforeHead{0};
    std::string holdBeforeReadingBody;  // the request body stays unread until released
    std::string holdBeforeHead;
    bool closeBeforeHead = false;  // the connection closes once the request is read: no response at all
    std::string holdAfterHead;
    size_t sliceSize = 0;  // write the body in slices of this size (0: one write)
    std::chrono::milliseconds delayBetweenSlices{0};
    std::optional<size_t> resetAfterBodyBytes;  // abortive close (RST) after this many body bytes
    std::optional<size_t> closeAfterBodyBytes;  // orderly close after this many body bytes
    std::optional<size_t> holdAfterBodyBytes;   // wait for `holdMidBody` after this many body bytes
    std::string holdMidBody;
    // Each body slice waits for its own hold: this name, a space and the slice's number (1 the
    // first), so that a test paces the body by releasing them instead of by delays.
    std::string holdBeforeEachSlice;
    // Runs on the connection thread once the whole request body has arrived (never for a body cut
    // short), with the body; it may change this answer (a server that checks what it was sent).
    std::function<void(const std::string& body, ScriptedResponse& response)> afterBody;

    static ScriptedResponse ok(std::string body);
    static ScriptedResponse withStatus(int code, std::string reason, std::string body = {});
    static ScriptedResponse redirect(int code, std::string location);
    static ScriptedResponse gzipped(std::string body);

    enum class RangeMode {
        Honour,          // 206 with Content-Range for a satisfiable range, 416 otherwise
        IgnoreRange,     // always 200 with the whole resource
        NotSatisfiable,  // always 416 to a request with a Range header
    };
    // The answer of a server that holds `resource` to `request`, by `mode`. Only single ranges
    // ("bytes=a-b", "bytes=a-", "bytes=-n") are understood; anything else gets the whole resource.
    static ScriptedResponse ranged(const RecordedRequest& request, const std::string& resource,
                                   RangeMode mode = RangeMode::Honour);
};

// An HTTP/1.1 server on 127.0.0.1 (a port of the system's choosing) that answers each request
// as the test scripted it for the request's path, and records every request it receives.
//
// Threads: one accepting thread and one thread per connection, all ended and joined by the
//   destructor; the test's thread calls everything else.
// Locks: mutex_ guards routes, records, gates and connection bookkeeping; it is never held while
//   a handler runs or while a socket is read or written.
// Callbacks: handlers run on a connection thread with no lock held; they must be thread-safe when
//   several connections can reach them.
// Lifetime: the server outlives nothing it started: the destructor releases every hold, shuts
//   down every socket and joins every thread before it returns.
class LoopbackHttpServer {
public:
    using Handler = std::function<ScriptedResponse(const RecordedRequest& head)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `pathAndQuery`.
    std::string url(std::string_view pathAndQuery) const;

    // Scripts the answer for a path (the target without its query). The handler sees the request
    // head; the body is read after it returns (see `echoBody`). Unscripted paths get a 404.
    void on(const std::string& path, Handler handler);
    void on(const std::string& path, ScriptedResponse response);
    // The n-th request to `path` gets the n-th response; the last one repeats.
    void onSequence(const std::string& path, std::vector<ScriptedResponse> responses);

    // Opens a hold for good: everything waiting on it, now or later, goes on.
    void release(const std::string& gate);
    // Waits until something waits on `gate`; false after `timeout`.
    bool waitUntilHeld(const std::string& gate, std::chrono::milliseconds timeout);

    // Waits until at least `count` requests have arrived (heads read); false after `timeout`.
    bool waitForRequests(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until every connection accepted so far has ended; false after `timeout`.
    bool waitForConnectionsClosed(std::chrono::milliseconds timeout) const;
    std::vector<RecordedRequest> requests() const;
    size_t requestCount() const;
    int connectionCount() const;
    // Response body bytes written so far, over all connections.
    size_t bodyBytesSent() const { return bodyBytesSent_.load(); }
    // Request body bytes read so far, over all connections.
    size_t bodyBytesReceived() const { return bodyBytesReceived_.load(); }

    // Sets the receive buffer of connections accepted from now on (before the first request:
    // a small buffer makes a client's upload stall sooner when the body is held).
    void setReceiveBufferSize(int bytes);
    // Sets the send buffer of connections accepted from now on.
    void setSendBufferSize(int bytes);
    // Off: requests are counted but not kept, so a long run holds no record of each one
    // (`requests()` then answers only those kept while it was on). On at construction.
    void setRecording(bool on) { recording_ = on; }

private:
    struct Connection;
    void acceptLoop();
    void serve(std::shared_ptr<Connection> connection);
    bool serveOne(Connection& connection);
    ScriptedResponse respond(const RecordedRequest& head);
    bool hold(const std::string& gate, int fd);
    void updateRecord(size_t index, const std::string& body, bool complete);

    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> bodyBytesSent_{0};
    std::atomic<size_t> bodyBytesReceived_{0};
    std::atomic<int> receiveBuffer_{0};
    std::atomic<int> sendBuffer_{0};
    std::atomic<bool> recording_{true};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, Handler> routes_;
    std::map<std::string, size_t> sequenceCounters_;
    std::vector<RecordedRequest> records_;
    size_t requestsSeen_ = 0;  // records_ holds them all while recording is on
    std::set<std::string> released_;
    std::map<std::string, int> waiting_;
    std::vector<std::shared_ptr<Connection>> connections_;
    int connectionsAccepted_ = 0;
    int connectionsOpen_ = 0;

    std::thread acceptThread_;
};

}  // namespace testsupport
