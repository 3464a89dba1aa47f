#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/cfnetwork/ReadStream.h"
#include "platform/cfnetwork/StreamClient.h"

namespace platform::cfnetwork {

class CurlMultiDriver;

// A read stream that sends an HTTP/1.1 request and delivers the body of the final response,
// over libcurl. The response head is readable as the ResponseHeader property once the final
// response's head has arrived; the first HasBytesAvailable event comes only then.
//
// What it decides itself, so that callers decide the rest:
// - HTTP/1.1 only; libcurl's content decoding is off (a gzip body arrives as sent) and so is its
//   proxy-from-environment: without a proxy property the connection is direct.
// - Redirects, when the automatic-redirect property is set: only to http and https, never from
//   https to http, at most 16; 303 (and 301/302 after POST) continue with GET and no body. A
//   refused redirect fails the stream (CFNetwork 305, or 304 past the limit); with the property
//   off the redirect response itself is the final response.
// - Certificate checks: the chain is checked unless the SSL settings turn that off; the host name
//   is always checked.
// - Back-pressure: libcurl is paused while more than kReceiveHighWater bytes wait to be read, and
//   a streamed body is only taken as fast as the network sends it.
// - A streamed body that ends before the request's Content-Length fails the stream rather than
//   leaving a short request on the wire.
//
// Threads: as ReadStream; the transfer runs on the owning thread's CurlMultiDriver.
class HttpReadStream : public ReadStream, public std::enable_shared_from_this<HttpReadStream> {
public:
    static constexpr size_t kReceiveHighWater = 256 * 1024;
    static constexpr int kMaxRedirects = 16;

    struct SSLSettings {
        bool validatesCertificateChain = true;
    };
    struct ProxyEndpoint {
        std::string host;
        unsigned port = 0;
    };

    // A stream for a request whose body, if any, is the message's own.
    static std::shared_ptr<HttpReadStream> createForHTTPRequest(std::shared_ptr<const HttpMessage> request);
    // A stream whose request body is read from `body`, the read end of a bound pair; nullptr when
    // `body` cannot serve as a streamed body.
    static std::shared_ptr<HttpReadStream> createForStreamedHTTPRequest(std::shared_ptr<const HttpMessage> request,
                                                                        std::shared_ptr<ReadStream> body);

    ~HttpReadStream() override;

    // Properties; those that shape the request take effect at open().
    void setShouldAutoredirect(bool value) { autoredirect_ = value; }
    bool shouldAutoredirect() const { return autoredirect_; }
    void setSSLSettings(SSLSettings settings) {
        ssl_ = settings;
        sslSet_ = true;
    }
    std::optional<SSLSettings> copySSLSettings() const { return sslSet_ ? std::optional(ssl_) : std::nullopt; }
    void setHTTPProxy(ProxyEndpoint proxy);
    void setSOCKSProxy(ProxyEndpoint proxy);
    // The final response's head; nullptr until it has arrived.
    std::shared_ptr<const HttpMessage> copyResponseHeader();
    // The URL of the final response (after redirects); the request's URL until then.
    std::string copyFinalURL();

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
    class Transfer;

    HttpReadStream(std::shared_ptr<const HttpMessage> request, std::shared_ptr<ReadStream> body);
    void init();
    void perform();

    std::shared_ptr<const HttpMessage> request_;
    std::shared_ptr<ReadStream> bodyStream_;
    std::unique_ptr<StreamClient> client_;
    std::shared_ptr<Transfer> transfer_;
    std::shared_ptr<CurlMultiDriver> driver_;

    // Owning thread only.
    bool autoredirect_ = false;
    SSLSettings ssl_;
    bool sslSet_ = false;
    enum class ProxyKind { None, HTTP, SOCKS } proxyKind_ = ProxyKind::None;
    ProxyEndpoint proxy_;
    bool opened_ = false;
    bool closed_ = false;
    bool openPending_ = false;
    bool endDelivered_ = false;
    bool errorDelivered_ = false;
    std::optional<Error> openError_;
};

}  // namespace platform::cfnetwork
