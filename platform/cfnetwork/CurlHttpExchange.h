#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/HttpMessage.h"
#include "platform/foundation/Error.h"

namespace platform::cfnetwork {

class ContentDecoder;
class StreamedBody;

// One HTTP/1.1 exchange over libcurl: the request message sent (its body whole or streamed), the
// response head assembled, redirects followed by our own rules, the response framing checked,
// the body handed on, and libcurl's outcome turned into the platform's error. It knows nothing of
// streams or run loops: a CurlMultiDriver drives it and a Delegate receives what it learns, so a
// read stream and any other event target (a session's task) can share it.
//
// What it decides itself, so that callers decide the rest:
// - HTTP/1.1 only; libcurl's proxy-from-environment is off: without a proxy in the options the
//   connection is direct. A coded body arrives as sent unless the options ask for it decoded
//   (ContentDecoder's codings; the response head still names the coding): then a body in another
//   coding, not in the coding it names, or that ends before its coded data does, fails the
//   exchange with CFNetwork's code kUnmappedBase + CURLE_BAD_CONTENT_ENCODING, and no more than
//   one decoded piece waits while the delegate takes no data.
// - Redirects, when asked for: only to http and https, never from https to http, at most 16; 303
//   (and 301/302 after POST) continue with GET and no body. A refused redirect fails the exchange
//   (CurlErrorTranslation::kHTTPBadURL, or kHTTPRedirectionLoopDetected past the limit; a
//   streamed body that would have to be sent again kRequestBodyStreamExhausted); without
//   autoredirect the redirect response itself is the final response. Once a redirect leads to
//   another origin (scheme, host or port), the request's Authorization and Cookie headers are no
//   longer sent, for the rest of the chain.
// - Certificate checks: the chain is checked unless the options turn that off; the host name is
//   always checked.
// - Framing: a response whose Content-Length values disagree, or that has Transfer-Encoding
//   together with Content-Length or with a coding other than chunked, fails the exchange
//   (kHTTPParseFailure): its body length cannot be known.
// - A streamed body that ends before the request's Content-Length fails the exchange rather than
//   leaving a short request on the wire.
// - A request that went out on a kept connection the server closed without an answer (it closed
//   the idle connection just as this exchange took it) goes out again on a new one, as libcurl
//   decides: a body the request holds whole is sent again from its start. A streamed body cannot
//   be read again, so it never goes out on a kept connection: it always opens a new one. Should
//   libcurl still need a streamed body again once bytes of it went out, the exchange fails with
//   kRequestBodyStreamExhausted.
// - The connection is closed after the exchange unless the options allow it to be kept for the
//   driver's next exchange.
// - Proxies: an HTTP proxy's refusal of the tunnel to an https server with 407 is reported as the
//   final response (the challenge is in its head, the proxy in its responseProxy()); any other
//   refusal fails the exchange (kHTTPSProxyUnexpectedResponseToCONNECT). Proxy credentials applied
//   to the request message are handed to libcurl only when the exchange goes through the proxy that
//   asked for them, and libcurl sends them to that proxy alone (never to the server, not even
//   inside the tunnel).
//
// Threads: everything runs on the driver's thread except bodyAvailable (below), which the body's
//   writer may call from any thread.
// Callbacks: the delegate is called from inside libcurl's callbacks (head and data) and from the
//   driver (end); it must only record what it is told and signal its own client, never call back
//   into the exchange or the driver from there.
// Lifetime: held by its owner and, while it runs, by the driver; detach() before the delegate
//   goes, and stop() takes the exchange out of the driver.
class CurlHttpExchange : public CurlMultiDriver::Transfer, public std::enable_shared_from_this<CurlHttpExchange> {
public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // The final response's head arrived (after the redirects that were followed).
        virtual void exchangeReceivedResponse(const std::shared_ptr<const HttpMessage>& response) = 0;
        // Body bytes of the final response. Answer false to take none of them now: the exchange
        // then waits until resumeReceiving() and offers the same bytes again.
        virtual bool exchangeReceivedData(const char* data, size_t length) = 0;
        // The exchange ended: no error when the response arrived whole.
        virtual void exchangeEnded(const std::optional<Error>& error) = 0;
        // A redirect response with status `status` is followed to `url` (before the next request
        // goes out).
        virtual void exchangeWillRedirect(int status, const std::string& url) {}
        // `count` more bytes of the request body went to libcurl.
        virtual void exchangeSentBody(size_t count) {}
    };

    static constexpr int kMaxRedirects = 16;
    // libcurl's receive buffer unless the options say otherwise: large blocks for large bodies,
    // fewer system calls per byte.
    static constexpr long kReceiveBufferSize = 512 * 1024;

    enum class ProxyKind { None, HTTP, SOCKS };
    struct Options {
        bool autoredirect = false;
        bool validatesCertificateChain = true;
        // Keep the connection for the driver's next exchange to the same server.
        bool persistentConnection = false;
        // Hand on a coded body decoded (gzip, deflate, br); a request without an Accept-Encoding
        // of its own then accepts those three.
        bool decodeContent = false;
        ProxyKind proxyKind = ProxyKind::None;
        std::string proxyHost;
        unsigned proxyPort = 0;
        // libcurl's receive buffer for this exchange. It lives with the easy handle, which the
        // driver keeps for its next exchanges, but a new handle's is allocated afresh.
        long receiveBufferSize = kReceiveBufferSize;
        // The final response head keeps the status line as received and the proxy it came
        // through. A session's responses carry neither (its platform's response objects have no
        // such fields): false hands the head over without them, so that it is the session's as is.
        bool headWithStatusLine = true;
    };

    // libcurl's send buffer for a request body: each read of the body and each send takes up to
    // this many bytes, instead of libcurl's 64 KiB.
    static constexpr long kUploadBufferSize = 1024 * 1024;

    explicit CurlHttpExchange(Delegate& delegate);
    ~CurlHttpExchange() override;
    CurlHttpExchange(const CurlHttpExchange&) = delete;
    CurlHttpExchange& operator=(const CurlHttpExchange&) = delete;

    // Prepares the request; an error when it cannot be sent (the exchange is then unusable). The
    // exchange holds `request` and reads its fields and body while it lasts: the message must not
    // change from here on.
    // `body` streams the request body; without it the message's own body is sent. The easy handle
    // comes from `driver`'s kept ones and goes back to them when the exchange is destroyed; the
    // exchange then starts on that driver. Without a driver the handle is the exchange's own.
    std::optional<Error> configure(std::shared_ptr<const HttpMessage> request, std::shared_ptr<StreamedBody> body,
                                   const Options& options, const std::shared_ptr<CurlMultiDriver>& driver = nullptr);
    // Starts the exchange on `driver`; an error when libcurl refused it.
    std::optional<Error> start(const std::shared_ptr<CurlMultiDriver>& driver);
    // Takes the exchange out of its driver; a running exchange is abandoned and its connection
    // closed. Not from inside the delegate's callbacks.
    void stop();
    // No delegate callback comes after this.
    void detach() { delegate_ = nullptr; }
    // Offers again the data a false answer held back (driver's thread, outside libcurl).
    void resumeReceiving();
    // The streamed body has bytes again (any thread).
    void bodyAvailable();

    // The URL of the final response (after redirects); the request's URL until then.
    const std::string& finalURL() const { return currentUrl_; }
    // A redirect so far left the request's origin: its Authorization and Cookie headers were not
    // sent to the URLs after it.
    bool credentialsLeftBehind() const { return credentialsDropped_; }

    // Hands the configured exchange one line of a response head (its line ending included, as
    // libcurl hands it), as if the request had gone out; the answer is the head callback's (0 stops
    // the transfer). The fuzz target of the head assembly uses it: it has no server to hear from.
    size_t receiveHeaderLineForTest(std::string_view line);

    // Tests trust their own certificate authority through this file instead of turning checks
    // off; empty restores the system's store. Affects exchanges configured afterwards.
    static void setCertificateAuthorityFileForTest(const std::string& path);

    // CurlMultiDriver::Transfer
    CURL* easyHandle() override { return easy_.get(); }
    bool transferDone(CURLcode result) override;
    void resumeNow() override;

private:
    // Gives the handle back to the driver it came from while that driver lives.
    struct EasyDeleter {
        EasyDeleter() : keepConfigured(false) {}
        explicit EasyDeleter(std::weak_ptr<CurlMultiDriver> driver)
            : keeper(std::move(driver)), keepConfigured(false) {}
        std::weak_ptr<CurlMultiDriver> keeper;
        // The handle goes back as configured, not reset (see configure).
        bool keepConfigured;
        void operator()(CURL* easy) const;
    };
    struct SlistDeleter {
        void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    };

    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    static size_t onRead(char* out, size_t size, size_t count, void* user);
    // libcurl sends the request again (on a new connection, or after an authentication round)
    // and asks for the body from its start.
    static int onSeek(void* user, curl_off_t offset, int origin);
    // A block of a coded body: decodes it and hands the pieces on; pauses between two pieces when
    // the delegate takes no more.
    size_t receiveCoded(const char* data, size_t n);
    Error cannotDecode(const std::string& reason) const;
    static int onRequestReady(void* user, char* primaryIp, char* localIp, int primaryPort, int localPort);
    static std::string proxyEndpoint(const std::string& host, unsigned port);
    void applyProxyCredentials(const HttpMessage& request);
    void recordConnectHeader(std::string_view line);
    size_t readStreamedBody(char* out, size_t room);

    void applyMethod();
    void buildHeaderList();
    // The head of a response that is not interim ended: false when its framing is unusable.
    bool checkFraming();
    bool followRedirect(std::optional<Error>& refusal);
    void makeHeadFinal();
    void finish(std::optional<Error> error);
    Error errorFor(CURLcode code) const;
    Error ownError(long code, const std::string& reason) const;

    Delegate* delegate_;
    std::weak_ptr<CurlMultiDriver> driver_;

    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::string method_;
    std::string currentUrl_;
    std::shared_ptr<const HttpMessage> request_;
    bool autoredirect_ = false;
    bool headWithStatusLine_ = true;
    int redirects_ = 0;
    // The response head being received.
    int status_ = 0;
    std::string statusLine_;
    static constexpr size_t kTypicalFieldCount = 16;
    HttpMessage::HeaderFields pendingHeaders_;
    bool headFinal_ = false;
    bool redirectPending_ = false;
    // The HTTP proxy in use ("host:port"), empty without one.
    std::string httpProxy_;
    bool proxyAuthConfigured_ = false;
    // The request went out on its connection: what arrives from now on is the server's answer,
    // what came before was the proxy's answer to CONNECT.
    bool requestSent_ = false;
    int connectStatus_ = 0;
    std::string connectStatusLine_;
    HttpMessage::HeaderFields connectHeaders_;
    // A 407 whose head is complete but which libcurl may still answer itself.
    bool authRoundPending_ = false;
    // Why a callback made libcurl stop, when it was our decision.
    std::optional<Error> abortReason_;
    bool running_ = false;
    bool ended_ = false;
    bool receivePaused_ = false;
    // Decoding of the final response's body (decodeContent): its decoder, the decoded piece the
    // delegate did not take yet, and how much of the data libcurl will offer again was decoded
    // already; a coding that cannot be decoded.
    bool decodeContent_ = false;
    std::unique_ptr<ContentDecoder> decoder_;
    std::string decoded_;
    size_t decodedOfOffered_ = 0;
    bool codingUnknown_ = false;
    // The request body.
    std::shared_ptr<StreamedBody> body_;
    std::string_view fixedBody_;  // the request's own body (request_ holds it)
    size_t fixedOffset_ = 0;
    bool hasBody_ = false;
    // The handle may go back as configured once the transfer ends well.
    bool keepConfigured_ = false;
    bool bodyDroppedByRedirect_ = false;
    // A redirect left the request's origin: its Authorization and Cookie headers stay behind.
    bool credentialsDropped_ = false;
    long long expected_ = -1;
    long long sent_ = 0;
    // Between the body's writer (any thread) and libcurl's read callback.
    std::atomic<bool> bodyNotified_{false};
    std::atomic<bool> sendPaused_{false};
};

}  // namespace platform::cfnetwork
