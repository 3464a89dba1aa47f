#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/Error.h"
#include "vesk/mac/Request.h"
#include "vesk/mac/RequestReplayPolicy.h"
#include "vesk/mac/VESKRequest.h"
#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/api/vesk_http.h"
#include "vesk/xplat/transfers/VeskNumberedRange.h"

namespace platform::cfnetwork {
class HttpMessage;
}

namespace vesk {
class AbstractTransfer;
class ClientCallbackHandler;
}  // namespace vesk

// What a request does on either network stack: the body source and response sink by operation
// type, the URL with the client's parameters, the request headers in their fixed order, the
// response head (status filter, ranged-download checks, the decision on statuses of 400 and more,
// header validation, gzip), the replay loop and the reports of failures. A network stack adds the
// exchange itself through the hooks below.
//
// Differences between the stacks are hooks, not flags: the exchange (playRequest), setting a
// header on the message, stopping a running exchange, the final URL after redirects, the proxy
// credentials of a 407 replay and the clean-up of the stack's own state.
//
// Threads: everything runs on the worker that called startWork; stopWork and the atomic
//   properties may be used from the cancelling thread. The transfer and the callback handler lock
//   themselves.
// Lifetime: held by a RequestWrapper; the destructor of the stack's class runs cleanup.
class VESKRequestCommon : public VESKRequest {
public:
    using PairList = std::vector<std::pair<std::string, std::string>>;

    // Replays after the first play: a redirected request may be played this often.
    static constexpr int RETRY_MAX_TIMES = RequestReplayPolicy::kMaxReplays;
    // What an error response's body keeps for the failure report, and what of it is logged.
    static constexpr uint64_t kMaxKeptErrorBody = 1024 * 1024;
    static constexpr size_t kMaxLoggedErrorBody = 4096;

    ~VESKRequestCommon() override;

    // Work
    void startWork() override;
    bool isFinished() override { return isFinished_; }
    bool isCancelled() override;
    bool hasTimedOut() override;
    int getHttpStatus() override { return lastReceivedStatusCode.load(); }
    std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override;
    void getCachedResponseData(std::string& data) override;
    uint64_t getSourceLength() override;
    vesk::VeskNumberedRange* numberedRange() override { return &byteRange_; }
    void notifyError(int code, const std::string& message) override;

    bool isRangedDownload() const;
    void dataDownloaded(uint64_t bytes);
    void dataUploaded(uint64_t bytes);

    const std::string& etag() const { return etag_; }
    const std::string& lastModified() const { return lastModified_; }

    // The response headers last handed to the transfer, in order (tests read them).
    const PairList& responseHeaders() const { return responseHeaders_; }

protected:
    VESKRequestCommon(std::shared_ptr<vesk::AbstractTransfer> transfer,
                      std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler, vesk_http_verb verb,
                      std::string url, vesk::Request::OperationType operation, std::optional<std::string> localPath,
                      const vesk::VeskNumberedRange& range, std::string etag, std::string lastModified);

    // --- hooks of the network stack ---
    // One exchange; raises platform::ErrorException for its failure.
    virtual void playRequest() = 0;
    // Adds one header to the message of the exchange; false when the stack refuses it.
    virtual bool setRequestHeader(const std::string& name, const std::string& value) = 0;
    // Ends a running exchange (the response head was rejected).
    virtual void stopExchange() = 0;
    // The URL of the exchange's final response, after redirects.
    std::string finalURL() override = 0;
    // A 407: true when proxy credentials can be applied, and the exchange is played again at its
    // final URL.
    virtual bool applyProxyCredentialsForReplay(const platform::cfnetwork::HttpMessage& response);
    // Whether the exchange's redirects left the request's origin, so that its Authorization and
    // Cookie headers were not sent to its final URL. A stack that cannot tell answers true: a
    // replay at that URL then carries none.
    virtual bool chainLeftCredentialsBehind() { return true; }
    // Releases the streams or task and the message of the exchange.
    virtual void cleanupRequestState() = 0;
    virtual void cleanupAuthState() {}
    // A gzip-coded response to a transfer that asked for compression is decoded through the sink;
    // a stack whose platform decodes some answers itself says which it leaves alone.
    virtual bool decodesGzipResponses() const { return true; }
    // Applies the credentials a 407 replay prepared to the message (while a replay is pending).
    virtual void addHttpAuthentication() {}

    // --- steps shared by both stacks ---
    void createSourcesAndSinks();
    // The body of an upload as it lies in the file or comes from the client, before any framing.
    std::unique_ptr<vesk::DataSource> makeUploadSource();
    std::string askForAndURLEncodeParameters();
    bool shouldEncodeParametersInBody();
    // Sets the actual target URL and, for a POST without body, the form-encoded parameter body.
    void prepareTargetURLAndParameters();
    void addRequestHeaders();
    // The response head; false when the exchange is to end here (ignored, replay, rejected).
    bool handleHttpResponseHeader(const std::shared_ptr<const platform::cfnetwork::HttpMessage>& response);
    virtual void sendResponseStatus(const platform::cfnetwork::HttpMessage& response);
    bool computeAndSendResponseHeaders(const std::shared_ptr<const platform::cfnetwork::HttpMessage>& response);
    bool validateResponseHeaders(const platform::cfnetwork::HttpMessage& response);
    void resetStream();
    // Raises VESK_ERROR_NETWORK when a 206 without Content-Length ended before the length its
    // Content-Range states: the stack takes such a close for the end of the body, and the chunk
    // would have a hole.
    void checkRangeBodyComplete() const;
    // Raises VESK_ERROR_TOO_MUCH_DATA once the body of a 206 has run past the length its
    // Content-Range states, before the bytes beyond it reach the sink (and a client's body
    // callback).
    void checkRangeBodyWithin() const;
    // Records the first failure of the exchange, already converted; later ones are only logged.
    // True for the first.
    bool setCurrentError(const platform::Error& error);
    // Reports a failure that ended a play.
    void handlePlayRequestError(const platform::Error& error);
    // Reports the platform's broken precondition that ended a play as VESK_ERROR_OPERATION_ERROR
    // "Unexpected Error: ...".
    void handleUnexpectedException(const std::string& description);
    void notifyError(const platform::Error& error);
    void notifyHTTPError(const platform::Error& error);
    // Restores the ground state between plays; what a replay needs survives.
    virtual void restoreGroundState();
    // The request's URL (without its query or user information) that a stack names at the end of
    // the shared log lines; nullopt where it names none there.
    virtual std::optional<std::string> urlForLogLines() const { return std::nullopt; }
    // " for url <that URL>", or nothing.
    std::string forURLInLogLines() const;
    // The verb's text and the target URL without its query, for log lines.
    std::string verbText() const;
    vesk_http_verb verb() const { return static_cast<vesk_http_verb>(httpMethod.load()); }
    std::string loggableURL() const;
    // A replay of the exchange is asked for: what arrives of this exchange is not delivered.
    bool isReplayPending() const { return replay_.isReplayPending(); }
    static void raise(vesk_error code, const std::string& reason);

    std::shared_ptr<vesk::AbstractTransfer> transfer_;
    std::shared_ptr<vesk::ClientCallbackHandler> callbackHandler_;
    vesk::VeskNumberedRange byteRange_;
    std::unique_ptr<vesk::DataSource> source_;
    std::unique_ptr<vesk::DataSink> sink_;
    std::string actualTargetURL_;
    std::optional<std::string> retryURL_;
    PairList responseHeaders_;
    std::optional<platform::Error> transferError_;
    std::optional<std::string> customContentType_;
    bool isFinished_ = false;
    // The sink has been told the body is complete in this exchange.
    bool sinkFinished_ = false;
    // The body length a 206 without Content-Length states in its Content-Range, and the body bytes
    // read in this exchange.
    std::optional<uint64_t> rangeBodyLength_;
    uint64_t bodyBytesReceived_ = 0;
    // The encoded parameters of the first play, sent again by a replay where that play put them:
    // once the form body is made, the source's length no longer tells.
    std::string encodedParameters_;
    bool parametersInBody_ = false;
    // The request asked for a content coding (the transfer's compression or the client's header);
    // a download never does.
    bool encodingAsked_ = false;

private:
    // Applies the replay policy's verdict on the response head (the status is stored): true when
    // the exchange goes on with this response, false when it is ignored or played again; a
    // failing status raises its HTTP-status error.
    bool applyResponseVerdict(const platform::cfnetwork::HttpMessage& response);
    void removeCompressionSensitiveHeaders();
    // Why the response head cannot answer this request (empty when it can): a Content-Range that
    // is not exactly the range asked for; for a download's success, a multipart or range-less 206,
    // a Content-Length other than the range's, or a content coding the request did not ask for.
    std::string refusedAnswer(const std::optional<std::string>& contentLength,
                              const std::optional<std::string>& contentRange,
                              const std::optional<std::string>& contentEncoding,
                              const std::optional<std::string>& contentType) const;
    static bool isIdentityCoding(const std::string& value);
    bool isDownload() const;

    const std::string etag_;
    const std::string lastModified_;
    RequestReplayPolicy replay_;
    // A replay starts where a chain that had left the request's origin ended: the client's
    // Authorization and Cookie headers stay behind for the rest of the request, as they did for
    // the rest of that chain.
    bool credentialsLeftBehind_ = false;
};
