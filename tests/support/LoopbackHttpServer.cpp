/*
 * Runs a small HTTP/1.1 server on the loopback address for tests, answering each request from a
 * script the test registers for its path and recording what arrived. The accept thread polls the
 * listening socket and starts one thread per connection. Each connection thread runs serveOne in a
 * loop: it parses the head, records it, asks the route's handler for a ScriptedResponse, reads the
 * body (chunked or by Content-Length), and writes the answer with any scripted holds, delays,
 * slicing or early closes. All threads share mutex_ and the condition variable changed_, which
 * every state change notifies. Tests wait on changed_ and open holds through release, and the
 * destructor sets stopping_ before shutting sockets and joining threads.
 */
#include "tests/support/LoopbackHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace testsupport {

namespace {

// Upper bound on any single hold, so a test that never releases a gate cannot hang a connection
// thread for ever.
constexpr auto kHoldLimit = std::chrono::seconds(60);
// A request head longer than this, still without its blank line, ends the connection instead of
// growing input without limit.
constexpr size_t kMaxHead = 64 * 1024;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    // Compares lengths first so that std::equal never reads past b; bytes go through unsigned char
    // because tolower on a negative char is undefined.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips only spaces and tabs from both ends, the whitespace allowed around an HTTP header value;
// other characters stay.
std::string trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

std::string gzipCompress(const std::string& in) {
    z_stream zs{};
    // A window of 31 means 15 bits plus 16, which asks zlib for the gzip wrapper rather than the
    // zlib one.
    if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    std::string out;
    // The buffer holds the deflateBound worst case with spare room, so the single Z_FINISH call
    // below can finish the stream in one go.
    out.resize(deflateBound(&zs, in.size()) + 32);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

bool parseUnsigned(std::string_view s, unsigned long long& out) {
    // At most 19 digits, because 10^19 - 1 still fits in 64 unsigned bits, so the accumulation
    // below cannot wrap; a sign, a space or an empty string is refused.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    // Linear scan in arrival order, so of repeated headers the first one wins.
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return std::nullopt;
}

size_t RecordedRequest::headerCount(std::string_view name) const {
    return static_cast<size_t>(std::count_if(headers.begin(), headers.end(),
                                             [&](const auto& h) { return equalsIgnoreCase(h.first, name); }));
}

// With no '?', find returns npos and substr keeps the whole target.
std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

ScriptedResponse ScriptedResponse::ok(std::string body) {
    ScriptedResponse r;
    r.body = std::move(body);
    return r;
}

ScriptedResponse ScriptedResponse::withStatus(int code, std::string reason, std::string body) {
    ScriptedResponse r;
    r.status = code;
    r.reason = std::move(reason);
    r.body = std::move(body);
    return r;
}

ScriptedResponse ScriptedResponse::redirect(int code, std::string location) {
    ScriptedResponse r;
    r.status = code;
    // Any code other than 301, 303, 307 or 308 gets "Found", so a 302 or an unusual 3xx still has
    // a reason phrase.
    r.reason = code == 301   ? "Moved Permanently"
               : code == 303 ? "See Other"
               : code == 307 ? "Temporary Redirect"
               : code == 308 ? "Permanent Redirect"
                             : "Found";
    r.headers.emplace_back("Location", std::move(location));
    // A short non-empty body so that the redirect carries a Content-Length a client has to
    // consume.
    r.body = "redirecting";
    return r;
}

ScriptedResponse ScriptedResponse::gzipped(std::string body) {
    ScriptedResponse r;
    r.body = std::move(body);
    r.gzip = true;
    return r;
}

ByteRangeAnswer answerByteRange(const std::optional<std::string>& range, uint64_t size) {
    ByteRangeAnswer whole;
    // No Range header means the whole resource.
    if (!range) return whole;
    ByteRangeAnswer notSatisfiable;
    notSatisfiable.kind = ByteRangeAnswer::Kind::NotSatisfiable;
    std::string_view spec = *range;
    // Any other unit and multiple ranges (a comma) are ignored, not refused, so the whole resource
    // goes back.
    if (spec.substr(0, 6) != "bytes=" || spec.find(',') != std::string_view::npos) return whole;
    spec.remove_prefix(6);
    size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return whole;
    unsigned long long first = 0;
    unsigned long long last = 0;
    std::string_view a = spec.substr(0, dash);
    std::string_view b = spec.substr(dash + 1);
    // A suffix range "bytes=-n" asks for the last n bytes: with size 10, "-3" gives 7..9 and "-20"
    // gives 0..9, while "-0" or an empty resource cannot be satisfied.
    if (a.empty()) {
        unsigned long long suffix = 0;
        if (!parseUnsigned(b, suffix) || suffix == 0 || size == 0) return notSatisfiable;
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        // For an open start: with size 10, "5-" gives 5..9, "5-100" is clipped to 5..9, "10-" is
        // not satisfiable, and "5-3" or a non-number is treated as no range at all.
        if (!parseUnsigned(a, first)) return whole;
        if (first >= size) return notSatisfiable;
        if (b.empty()) {
            last = size - 1;
        } else if (!parseUnsigned(b, last) || last < first) {
            return whole;
        }
        last = std::min<unsigned long long>(last, size - 1);
    }
    ByteRangeAnswer partial;
    partial.kind = ByteRangeAnswer::Kind::Partial;
    partial.first = first;
    partial.last = last;
    return partial;
}

ScriptedResponse ScriptedResponse::ranged(const RecordedRequest& request, const std::string& resource, RangeMode mode) {
    ScriptedResponse r;
    // Accept-Ranges is announced even when the range is ignored, so a client sees a server that
    // claims ranges and still sends 200.
    r.headers.emplace_back("Accept-Ranges", "bytes");
    auto range = request.header("Range");
    if (!range || mode == RangeMode::IgnoreRange) {
        r.body = resource;
        return r;
    }
    const std::string total = std::to_string(resource.size());
    auto notSatisfiable = [&] {
        ScriptedResponse n = withStatus(416, "Range Not Satisfiable");
        n.headers.emplace_back("Content-Range", "bytes */" + total);
        return n;
    };
    if (mode == RangeMode::NotSatisfiable) return notSatisfiable();
    const ByteRangeAnswer answer = answerByteRange(range, resource.size());
    switch (answer.kind) {
        case ByteRangeAnswer::Kind::Whole:
            r.body = resource;
            return r;
        case ByteRangeAnswer::Kind::NotSatisfiable:
            return notSatisfiable();
        case ByteRangeAnswer::Kind::Partial:
            break;
    }
    r.status = 206;
    r.reason = "Partial Content";
    // Both ends are inclusive: for "bytes=2-4" on a 10-byte resource this sends 3 bytes with
    // "Content-Range: bytes 2-4/10".
    r.body = resource.substr(answer.first, answer.last - answer.first + 1);
    r.headers.emplace_back("Content-Range",
                           "bytes " + std::to_string(answer.first) + "-" + std::to_string(answer.last) + "/" + total);
    return r;
}

// Shared between the accept thread, which reaps it, its own connection thread and the destructor;
// shared_ptr keeps it alive while any of them holds it.
struct LoopbackHttpServer::Connection {
    int fd = -1;  // guarded by the server's mutex_; -1 once closed
    // The 1-based order of acceptance, copied into each request recorded on this connection.
    int id = 0;
    std::string input;  // bytes read and not yet parsed (connection thread only)
    std::thread thread;
    bool open = true;  // guarded by mutex_
};

LoopbackHttpServer::LoopbackHttpServer() {
    // Loopback only and port 0, so the system picks a free port that getsockname reads back below.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("socket failed");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("bind or listen on 127.0.0.1 failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, so acceptLoop sees a listening socket and port_ already set.
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set first so that every loop and wait, each of which checks stopping_, ends on its next
    // wake-up.
    stopping_ = true;
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard lock(mutex_);
        for (auto& c : connections_) {
            // Shutdown rather than close wakes threads blocked in poll, recv or send, and leaves
            // the descriptor for its own thread to close.
            if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
        }
        // Wakes holds and delays that wait on changed_, so they see stopping_ at once.
        changed_.notify_all();
    }
    ::shutdown(listenFd_, SHUT_RDWR);
    // The accept thread is joined before connections_ is copied, so no connection can be added
    // after the copy.
    if (acceptThread_.joinable()) acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        // Copied so that the joins run without mutex_, which each serve call takes on its way out;
        // holding it here would deadlock.
        connections = connections_;
    }
    for (auto& c : connections) {
        if (c->thread.joinable()) c->thread.join();
    }
    ::close(listenFd_);
}

std::string LoopbackHttpServer::url(std::string_view pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(pathAndQuery);
}

void LoopbackHttpServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    // A later registration for the same path replaces the earlier one.
    routes_[path] = std::move(handler);
}

void LoopbackHttpServer::on(const std::string& path, ScriptedResponse response) {
    // The response is captured by value, so each request gets its own copy to alter (serveOne
    // moves its body out).
    on(path, [response](const RecordedRequest&) { return response; });
}

void LoopbackHttpServer::onSequence(const std::string& path, std::vector<ScriptedResponse> responses) {
    if (responses.empty()) throw std::invalid_argument("onSequence needs at least one response");
    auto shared = std::make_shared<std::vector<ScriptedResponse>>(std::move(responses));
    auto next = std::make_shared<std::atomic<size_t>>(0);
    on(path, [shared, next](const RecordedRequest&) {
        // The atomic counter gives each concurrent request its own index; with 3 responses, the
        // fifth request gets n = 4, clamped to index 2, the last.
        size_t n = next->fetch_add(1);
        return (*shared)[std::min(n, shared->size() - 1)];
    });
}

void LoopbackHttpServer::release(const std::string& gate) {
    std::lock_guard lock(mutex_);
    // Kept in a set and never removed, so any later hold on this gate passes at once.
    released_.insert(gate);
    changed_.notify_all();
}

bool LoopbackHttpServer::waitUntilHeld(const std::string& gate, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Wakes on every notify of changed_; hold notifies after counting itself into waiting_, so
    // this sees a gate as soon as something waits on it.
    return changed_.wait_for(lock, timeout, [&] { return waiting_[gate] > 0; });
}

bool LoopbackHttpServer::waitForRequests(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requestsSeen_ >= count; });
}

bool LoopbackHttpServer::waitForConnectionsClosed(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return connectionsOpen_ == 0; });
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return records_;
}

size_t LoopbackHttpServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requestsSeen_;
}

int LoopbackHttpServer::connectionCount() const {
    std::lock_guard lock(mutex_);
    return connectionsAccepted_;
}

void LoopbackHttpServer::setReceiveBufferSize(int bytes) { receiveBuffer_ = bytes; }
void LoopbackHttpServer::setSendBufferSize(int bytes) { sendBuffer_ = bytes; }

void LoopbackHttpServer::acceptLoop() {
    // A 100 ms poll timeout lets the loop notice stopping_ even when no client connects.
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc <= 0) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Buffer sizes are set before the connection thread starts, so they hold from the first
        // byte.
        if (int size = receiveBuffer_.load(); size > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (int size = sendBuffer_.load(); size > 0) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        }
        // Connections that have ended are joined here, so a long run does not keep a thread (and
        // its stack) per connection it ever served.
        std::vector<std::shared_ptr<Connection>> ended;
        {
            std::lock_guard lock(mutex_);
            auto firstEnded =
                std::stable_partition(connections_.begin(), connections_.end(), [](const auto& c) { return c->open; });
            ended.assign(firstEnded, connections_.end());
            connections_.erase(firstEnded, connections_.end());
        }
        // Joined without mutex_, since these threads already left serve and need nothing more from
        // the lock.
        for (auto& c : ended) c->thread.join();
        auto connection = std::make_shared<Connection>();
        std::lock_guard lock(mutex_);
        // Checked under the lock the destructor uses to copy connections_, so a connection is
        // either in that copy or closed here.
        if (stopping_) {
            ::close(fd);
            break;
        }
        connection->fd = fd;
        connection->id = ++connectionsAccepted_;
        // Counted under the same lock in which serve decrements it, which is what
        // waitForConnectionsClosed waits on.
        ++connectionsOpen_;
        connections_.push_back(connection);
        connection->thread = std::thread([this, connection] { serve(connection); });
        changed_.notify_all();
    }
}

namespace {

// Reads more bytes into `input`; false at the end of the connection or when the server stops.
bool readMore(int fd, std::string& input, const std::atomic<bool>& stopping) {
    char buffer[65536];
    // Polls in 100 ms steps so that a stopping server ends a blocked read; a poll interrupted by a
    // signal is retried.
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        int rc = ::poll(&p, 1, 100);
        if (rc < 0 && errno != EINTR) return false;
        if (rc <= 0) continue;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A recv of 0 is the peer's orderly close and a negative one an error; either ends the
        // connection.
        if (n <= 0) return false;
        input.append(buffer, static_cast<size_t>(n));
        // Returns after one recv, so callers loop until they have the bytes they need.
        return true;
    }
    return false;
}

// Sends everything; `counter` (when given) grows as the kernel takes the bytes, so a test can see
// how far a blocked send got.
bool sendAll(int fd, std::string_view data, std::atomic<size_t>* counter = nullptr) {
    while (!data.empty()) {
        // Slices, because one blocking send of everything returns only when all of it is taken.
        ssize_t n = ::send(fd, data.data(), std::min<size_t>(data.size(), 65536), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
        if (counter) *counter += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void LoopbackHttpServer::serve(std::shared_ptr<Connection> connection) {
    // One iteration per request on a kept-alive connection; serveOne returns false for close,
    // fault, end of input or stop.
    while (!stopping_ && serveOne(*connection)) {
    }
    std::lock_guard lock(mutex_);
    // A reset in serveOne has already closed the descriptor and set it to -1, so it is not closed
    // twice.
    if (connection->fd >= 0) {
        ::close(connection->fd);
        connection->fd = -1;
    }
    // Marks the connection for the accept loop to join and drop.
    connection->open = false;
    --connectionsOpen_;
    changed_.notify_all();
}

bool LoopbackHttpServer::hold(const std::string& gate, int fd) {
    // An empty gate name means no hold was scripted, so the step goes on.
    if (gate.empty()) return true;
    std::unique_lock lock(mutex_);
    // Counted before waiting so that waitUntilHeld, woken by the notify, sees this wait.
    ++waiting_[gate];
    changed_.notify_all();
    // A client that gives up while held closes its end; the hold ends with the connection.
    auto peerGone = [fd] {
        // POLLRDHUP reports a peer that shut down its writing side, which a plain POLLIN would not
        // tell from data.
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + kHoldLimit;
    bool released = false;
    bool gone = false;
    while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        // Waits in 50 ms steps so the peer check below runs between them; released_ and stopping_
        // are read under mutex_.
        if (changed_.wait_for(lock, std::chrono::milliseconds(50),
                              [&] { return released_.count(gate) > 0 || stopping_; })) {
            released = released_.count(gate) > 0;
            break;
        }
        if (peerGone()) {
            gone = true;
            break;
        }
    }
    --waiting_[gate];
    // Goes on only on a real release; timing out after kHoldLimit, the peer leaving or the server
    // stopping all end the connection.
    return released && !gone && !stopping_;
}

void LoopbackHttpServer::updateRecord(size_t index, const std::string& body, bool complete) {
    std::lock_guard lock(mutex_);
    // A request not kept carries SIZE_MAX as its index, which is always past the end, so nothing
    // is written.
    if (index >= records_.size()) return;  // not kept: recording was off
    records_[index].body = body;
    records_[index].bodyComplete = complete;
    changed_.notify_all();
}

ScriptedResponse LoopbackHttpServer::respond(const RecordedRequest& head) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        // Routes match the path only, so "/a?x=1" and "/a?x=2" share one script.
        auto it = routes_.find(head.path());
        // The handler is copied under the lock and called after it is released, so a slow or
        // blocking handler never stalls other threads or the test.
        if (it != routes_.end()) handler = it->second;
    }
    if (!handler) return ScriptedResponse::withStatus(404, "Not Found", "no script for this path");
    try {
        return handler(head);
    } catch (const std::exception& e) {
        // A failing script must not take the test binary down from a server thread.
        return ScriptedResponse::withStatus(500, "Internal Server Error", e.what());
    }
}

bool LoopbackHttpServer::serveOne(Connection& c) {
    // Read once here; a reset later in this call closes c.fd, after which this function only
    // returns.
    const int fd = c.fd;  // stays valid: only this thread closes it
    size_t headEnd;
    // Keeps reading until the blank line that ends the head; data past it stays in input for the
    // body or the next request.
    while ((headEnd = c.input.find("\r\n\r\n")) == std::string::npos) {
        if (c.input.size() > kMaxHead || !readMore(fd, c.input, stopping_)) return false;
    }
    RecordedRequest request;
    request.connection = c.id;
    {
        std::string_view head(c.input.data(), headEnd);
        size_t lineEnd = head.find("\r\n");
        std::string_view line = head.substr(0, lineEnd);
        size_t s1 = line.find(' ');
        size_t s2 = line.rfind(' ');
        // The request line is split at its first and last spaces, so a target cannot hold a space;
        // a line with a single space is refused.
        if (s1 == std::string_view::npos || s2 == s1) return false;
        request.method = std::string(line.substr(0, s1));
        request.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
        request.version = std::string(line.substr(s2 + 1));
        while (lineEnd != std::string_view::npos) {
            size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            std::string_view h =
                head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
            size_t colon = h.find(':');
            // Header lines without a colon are skipped rather than refused.
            if (colon == std::string_view::npos) continue;
            request.headers.emplace_back(std::string(h.substr(0, colon)), trim(h.substr(colon + 1)));
        }
    }
    // Drops the head and its 4-byte blank line, leaving any body bytes already read at the front
    // of input.
    c.input.erase(0, headEnd + 4);
    size_t index;
    {
        std::lock_guard lock(mutex_);
        // Counted whether or not recording is on, so requestCount and waitForRequests work with
        // recording off.
        ++requestsSeen_;
        index = records_.size();
        if (recording_) {
            records_.push_back(request);
        } else {
            index = SIZE_MAX;
        }
        changed_.notify_all();
    }

    // The script is chosen from the head alone, before any body byte is read, so
    // holdBeforeReadingBody can stall an upload.
    ScriptedResponse script = respond(request);

    // The request body.
    if (!hold(script.holdBeforeReadingBody, fd)) return false;
    if (auto expect = request.header("Expect"); expect && equalsIgnoreCase(*expect, "100-continue")) {
        // Sent only after the hold, so a client that waits for 100 Continue stays waiting while
        // the body is held.
        if (!sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    std::string body;
    bool chunkedRequest = false;
    if (auto te = request.header("Transfer-Encoding"); te && equalsIgnoreCase(*te, "chunked")) chunkedRequest = true;
    if (chunkedRequest) {
        for (;;) {
            size_t lineEnd;
            while ((lineEnd = c.input.find("\r\n")) == std::string::npos) {
                if (!readMore(fd, c.input, stopping_)) {
                    updateRecord(index, body, false);
                    return false;
                }
            }
            // strtoul stops at the first non-hex character, so a chunk extension after ';' is
            // ignored.
            unsigned long size = std::strtoul(c.input.substr(0, lineEnd).c_str(), nullptr, 16);
            c.input.erase(0, lineEnd + 2);
            if (size == 0) {
                // Trailers end with an empty line.
                while ((lineEnd = c.input.find("\r\n")) != 0) {
                    if (lineEnd != std::string::npos) {
                        c.input.erase(0, lineEnd + 2);
                        continue;
                    }
                    if (!readMore(fd, c.input, stopping_)) {
                        updateRecord(index, body, false);
                        return false;
                    }
                }
                c.input.erase(0, 2);
                break;
            }
            // Waits for the chunk data and its trailing CRLF, hence size + 2 bytes.
            while (c.input.size() < size + 2) {
                if (!readMore(fd, c.input, stopping_)) {
                    // A body cut short is recorded with whatever arrived, including the partial
                    // chunk in input.
                    updateRecord(index, body + c.input, false);
                    return false;
                }
            }
            body.append(c.input, 0, size);
            bodyBytesReceived_ += size;
            c.input.erase(0, size + 2);
        }
    } else if (auto length = request.header("Content-Length")) {
        unsigned long long expected = 0;
        parseUnsigned(*length, expected);
        // With neither chunked coding nor a Content-Length the body stays empty and nothing more
        // is read.
        while (c.input.size() < expected) {
            size_t before = c.input.size();
            if (!readMore(fd, c.input, stopping_)) {
                bodyBytesReceived_ += c.input.size() - before;
                updateRecord(index, c.input, false);
                return false;
            }
            bodyBytesReceived_ += c.input.size() - before;
        }
        body = c.input.substr(0, expected);
        c.input.erase(0, expected);
    }
    updateRecord(index, body, true);
    // Runs only after a complete body, and may still change everything below, such as status, body
    // or faults.
    if (script.afterBody) script.afterBody(body, script);

    // The response.
    if (script.delayBeforeHead.count() > 0) {
        std::unique_lock lock(mutex_);
        // Waits on changed_ rather than sleeping, so the destructor's notify ends the delay at
        // once.
        changed_.wait_for(lock, script.delayBeforeHead, [&] { return stopping_.load(); });
    }
    if (!hold(script.holdBeforeHead, fd)) return false;
    if (script.closeBeforeHead) return false;
    // The script is this request's own copy: its body moves, so a large answer is copied once.
    std::string payload = script.echoBody ? body : std::move(script.body);
    if (script.gzip) payload = gzipCompress(payload);
    // HEAD, 204, 304 and 1xx answers carry no body, but their head still shows the Content-Length
    // of the payload.
    const bool noBody = request.method == "HEAD" || script.status == 204 || script.status == 304 ||
                        (script.status >= 100 && script.status < 200);
    std::string head = "HTTP/1.1 " + std::to_string(script.status);
    if (!script.reason.empty()) head += " " + script.reason;
    head += "\r\n";
    for (const auto& [n, v] : script.headers) head += n + ": " + v + "\r\n";
    if (script.gzip) head += "Content-Encoding: gzip\r\n";
    if (script.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
    } else if (script.contentLength) {
        // Length of the payload after gzip; with chunked set, Content-Length is left out.
        head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
    }
    if (script.closeAfter) head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) return false;
    if (!hold(script.holdAfterHead, fd)) return false;
    // Without a body the connection stays open unless closeAfter was scripted.
    if (noBody) return !script.closeAfter;

    size_t sent = 0;
    size_t slicesSent = 0;
    // A slice size of 0 sends the whole payload at once; the max with 1 keeps an empty payload
    // from giving a zero slice.
    const size_t slice = script.sliceSize == 0 ? std::max<size_t>(payload.size(), 1) : script.sliceSize;
    while (sent < payload.size()) {
        size_t n = std::min(slice, payload.size() - sent);
        // Slices are cut short to end exactly at a fault offset: payload 100, slice 30,
        // holdAfterBodyBytes 40 sends 30, then 10, holds at 40, then 30 and 30.
        if (script.resetAfterBodyBytes)
            n = std::min(n, *script.resetAfterBodyBytes - std::min(sent, *script.resetAfterBodyBytes));
        if (script.closeAfterBodyBytes)
            n = std::min(n, *script.closeAfterBodyBytes - std::min(sent, *script.closeAfterBodyBytes));
        if (script.holdAfterBodyBytes && sent < *script.holdAfterBodyBytes)
            n = std::min(n, *script.holdAfterBodyBytes - sent);
        if (script.resetAfterBodyBytes && sent >= *script.resetAfterBodyBytes) {
            std::lock_guard lock(mutex_);
            // Linger on with a zero timeout makes close send a reset instead of an orderly close;
            // the lock is held because the destructor reads c.fd under it.
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(c.fd);
            // Set to -1 so serve does not close this descriptor again.
            c.fd = -1;
            return false;
        }
        if (script.closeAfterBodyBytes && sent >= *script.closeAfterBodyBytes) return false;
        if (script.holdAfterBodyBytes && sent == *script.holdAfterBodyBytes) {
            if (!hold(script.holdMidBody, fd)) return false;
        }
        if (n == 0) continue;
        if (!script.holdBeforeEachSlice.empty() &&
            !hold(script.holdBeforeEachSlice + " " + std::to_string(++slicesSent), fd)) {
            return false;
        }
        std::string_view chunk(payload.data() + sent, n);
        if (script.chunked) {
            char size[32];
            // Chunk sizes go out in hexadecimal, as chunked coding requires.
            std::snprintf(size, sizeof size, "%zx\r\n", n);
            if (!sendAll(fd, size) || !sendAll(fd, chunk, &bodyBytesSent_) || !sendAll(fd, "\r\n")) return false;
        } else if (!sendAll(fd, chunk, &bodyBytesSent_)) {
            return false;
        }
        sent += n;
        // No delay after the last slice, so the response ends as soon as its bytes are out.
        if (script.delayBetweenSlices.count() > 0 && sent < payload.size()) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, script.delayBetweenSlices, [&] { return stopping_.load(); });
        }
    }
    // Covers a fault offset at or past the end that the loop never reached: payload 10 with
    // resetAfterBodyBytes 10 sends all 10 bytes, then resets without a chunked terminator.
    if (script.resetAfterBodyBytes && sent >= *script.resetAfterBodyBytes) {
        std::lock_guard lock(mutex_);
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c.fd);
        c.fd = -1;
        return false;
    }
    if (script.closeAfterBodyBytes && sent >= *script.closeAfterBodyBytes) return false;
    // The zero-size chunk with an empty trailer section ends a chunked body.
    if (script.chunked && !sendAll(fd, "0\r\n\r\n")) return false;
    // True keeps the connection for the next request on it.
    return !script.closeAfter;
}

}  // namespace testsupport
