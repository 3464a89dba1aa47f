#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/cfnetwork/CurlHttpExchange.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/ReadStream.h"
#include "platform/cfnetwork/StreamClient.h"

namespace platform::cfnetwork {

class CurlMultiDriver;

// A read stream that sends an HTTP/1.1 request and delivers the body of the final response. The
// exchange itself (redirects, certificate checks, framing, errors) is a CurlHttpExchange; this
// class is its stream face: the response head is readable as the ResponseHeader property once the
// final response's head has arrived, and the first HasBytesAvailable event comes only then.
//
// The network runs on the run loop the stream is scheduled on, in the modes it is scheduled in,
// through the thread's CurlMultiDriver: no other thread takes part, and the stream's events come
// on that loop outside libcurl. A client that reads without an event waits for bytes by running
// libcurl itself.
//
// Received bytes wait in the stream's buffer for the client; HasBytesAvailable is offered when the
// buffer goes from empty to non-empty and again after each read that leaves bytes (several events
// in one pass while the client keeps reading). While more than kReceiveHighWater bytes wait,
// libcurl is paused (the server feels it as TCP back-pressure); a streamed body is only taken as
// fast as the network sends it. A thread keeps the buffer of its last closed stream (at most twice
// kReceiveHighWater) for its next stream.
//
// A client that reads into memory of its own may lend it to the stream as a receive window
// (lendReceiveWindow): bytes that arrive while none wait in the stream's buffer are then received
// straight into the window, and a read into the start of the window's unread part takes them
// without another copy. What the reads return is the same with or without a window.
//
// Connections: one per stream, closed at its end, unless the stream is asked to attempt a
// persistent connection: then the thread keeps it for its next stream to the same server.
//
// Threads: as ReadStream: every call belongs to the owning thread.
class HttpReadStream : public ReadStream,
                       public std::enable_shared_from_this<HttpReadStream>,
                       private CurlHttpExchange::Delegate {
public:
    static constexpr size_t kReceiveHighWater = 1024 * 1024;
    static constexpr int kMaxRedirects = CurlHttpExchange::kMaxRedirects;

    struct SSLSettings {
        bool validatesCertificateChain = true;
    };
    struct ProxyEndpoint {
        std::string host;
        unsigned port = 0;
    };

    // A stream for a request whose body, if any, is the message's own. The stream reads the
    // message (its fields, its body) while it is open, without a copy: the message must not
    // change from open() on.
    static std::shared_ptr<HttpReadStream> createForHTTPRequest(std::shared_ptr<const HttpMessage> request);
    // A stream whose request body is read from `body`, the read end of a bound pair; nullptr when
    // `body` cannot serve as a streamed body.
    static std::shared_ptr<HttpReadStream> createForStreamedHTTPRequest(std::shared_ptr<const HttpMessage> request,
                                                                        std::shared_ptr<ReadStream> body);

    ~HttpReadStream() override;

    // Properties; those that shape the request take effect at open().
    void setShouldAutoredirect(bool value) { options_.autoredirect = value; }
    bool shouldAutoredirect() const { return options_.autoredirect; }
    void setShouldAttemptPersistentConnection(bool value) { options_.persistentConnection = value; }
    bool shouldAttemptPersistentConnection() const { return options_.persistentConnection; }
    void setSSLSettings(SSLSettings settings) {
        options_.validatesCertificateChain = settings.validatesCertificateChain;
        sslSet_ = true;
    }
    std::optional<SSLSettings> copySSLSettings() const {
        return sslSet_ ? std::optional(SSLSettings{options_.validatesCertificateChain}) : std::nullopt;
    }
    void setHTTPProxy(ProxyEndpoint proxy);
    void setSOCKSProxy(ProxyEndpoint proxy);
    // The final response's head; nullptr until it has arrived.
    std::shared_ptr<const HttpMessage> copyResponseHeader() const { return response_; }
    // The URL of the final response (after redirects); the request's URL until then.
    std::string copyFinalURL() const;
    // A redirect so far left the request's origin, so the request's Authorization and Cookie
    // headers stayed behind (see CurlHttpExchange).
    bool credentialsLeftBehind() const { return exchange_ && exchange_->credentialsLeftBehind(); }

    // Lends the stream `length` bytes at `window`, the memory the client's next reads go to, in
    // order: bytes waiting in the stream's buffer move there at once, bytes received while none
    // wait there go there too, and a read whose buffer is the window's current start takes them in
    // place; each read into that start moves the window on by the count. A read elsewhere ends the
    // lending (the window's unread bytes move into the stream's buffer first), as do nullptr, a
    // new window and close(). Until then the memory must stay valid and the client must not write
    // into the window's unread part.
    void lendReceiveWindow(uint8_t* window, size_t length);

    // Tests trust their own certificate authority through this file instead of turning checks
    // off; empty restores the system's store. Affects streams opened afterwards.
    static void setCertificateAuthorityFileForTest(const std::string& path);

    // ReadStream
    bool setClient(unsigned events, Callback callback) override;
    void scheduleWithRunLoop(RunLoop& loop, const std::string& mode) override;
    void unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) override;
    bool open() override;
    long read(uint8_t* buffer, size_t length) override;
    bool hasBytesAvailable() override;
    StreamStatus status() override;
    std::optional<Error> copyError() override;
    void close() override;

private:
    // HasBytesAvailable events one pass offers while the client keeps reading.
    static constexpr int kEventsPerPass = 64;

    HttpReadStream(std::shared_ptr<const HttpMessage> request, std::shared_ptr<ReadStream> body);
    void init();
    void perform();
    size_t unread() const { return windowFilled_ + (end_ - begin_); }
    void receive(const char* data, size_t length);
    void append(const char* data, size_t length);
    void prepend(const uint8_t* data, size_t length);
    // Moves the waiting bytes into a new buffer of at least `needed` bytes (doubling from `from`),
    // `ahead` bytes from its start, so that as many can go before them.
    void moveToLargerBuffer(size_t from, size_t needed, size_t ahead);
    // Moves the window's unread bytes into the stream's buffer, before its own, and forgets it.
    void endLending();
    void signalUnlessPerforming();

    // CurlHttpExchange::Delegate
    void exchangeReceivedResponse(const std::shared_ptr<const HttpMessage>& response) override;
    bool exchangeReceivedData(const char* data, size_t length) override;
    void exchangeEnded(const std::optional<Error>& error) override;

    const std::shared_ptr<const HttpMessage> request_;
    const std::shared_ptr<ReadStream> bodyStream_;
    std::unique_ptr<StreamClient> client_;
    std::shared_ptr<CurlHttpExchange> exchange_;
    std::shared_ptr<CurlMultiDriver> driver_;
    // The modes of the driver's loop this stream asked the driver to run in.
    std::vector<std::string> driverModes_;

    // Owning thread only.
    CurlHttpExchange::Options options_;
    bool sslSet_ = false;
    bool opened_ = false;
    bool closed_ = false;
    bool openPending_ = false;
    bool endDelivered_ = false;
    bool errorDelivered_ = false;
    bool performing_ = false;
    std::optional<Error> openError_;
    // What the exchange delivered.
    std::shared_ptr<const HttpMessage> response_;
    bool completed_ = false;
    std::optional<Error> error_;
    // A HasBytesAvailable may be offered (re-armed by data into an empty buffer, reads, the end).
    bool armed_ = false;
    bool zeroRead_ = false;
    bool receivePaused_ = false;
    // Received bytes not yet read: window_[0, windowFilled_), then buffer_[begin_, end_). The
    // window takes bytes only while the buffer is empty, so its bytes always come first.
    uint8_t* window_ = nullptr;
    size_t windowRoom_ = 0;
    size_t windowFilled_ = 0;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
};

}  // namespace platform::cfnetwork
