#include "platform/cfnetwork/CurlHttpExchange.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/cfnetwork/AsciiText.h"
#include "platform/cfnetwork/ContentDecoder.h"
#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/cfnetwork/HttpAuthentication.h"
#include "platform/cfnetwork/StreamedBody.h"

namespace platform::cfnetwork {

namespace {

std::string lowerScheme(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return {};
    return AsciiText::lowered(std::string_view(url).substr(0, colon));
}

std::string_view trimmed(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return s.substr(b, e - b);
}

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Scheme, host and port (the scheme's own when the URL names none) of an absolute URL; nullopt when
// it cannot be parsed.
std::optional<std::string> originOf(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string origin;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* value = nullptr;
        if (curl_url_get(parsed.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || value == nullptr) {
            return std::nullopt;
        }
        origin.append(AsciiText::lowered(value)).push_back(' ');
        curl_free(value);
    }
    return origin;
}

bool sameOrigin(const std::string& a, const std::string& b) {
    const std::optional<std::string> first = originOf(a);
    return first && first == originOf(b);
}

bool isCredentialHeader(std::string_view name) {
    return HttpMessage::headerNamesEqual(name, "Authorization") || HttpMessage::headerNamesEqual(name, "Cookie");
}

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Splits a field value at commas into its trimmed, non-empty elements.
template <typename Each>
void forEachListElement(std::string_view value, Each each) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string_view::npos) comma = value.size();
        std::string_view element = trimmed(value.substr(start, comma - start));
        if (!element.empty()) each(element);
        start = comma + 1;
    }
}

// Mark (as the handle's private pointer) an easy handle that carries the options every exchange
// sets alike; a reset clears them.
char gConfiguredMark = 0;

std::mutex& caMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& caFile() {
    static std::string file;
    return file;
}

}  // namespace

CurlHttpExchange::CurlHttpExchange(Delegate& delegate) : delegate_(&delegate) {}

CurlHttpExchange::~CurlHttpExchange() {
    if (body_) body_->setAvailabilityListener(nullptr);
}

void CurlHttpExchange::setCertificateAuthorityFileForTest(const std::string& path) {
    std::lock_guard lock(caMutex());
    caFile() = path;
}

void CurlHttpExchange::EasyDeleter::operator()(CURL* easy) const {
    if (auto driver = keeper.lock()) {
        driver->keepEasyHandle(easy, keepConfigured);
    } else {
        curl_easy_cleanup(easy);
    }
}

std::optional<Error> CurlHttpExchange::configure(std::shared_ptr<const HttpMessage> message,
                                                 std::shared_ptr<StreamedBody> body, const Options& options,
                                                 const std::shared_ptr<CurlMultiDriver>& driver) {
    // Held, not copied: its header fields and its body are read from it while the exchange lasts.
    request_ = std::move(message);
    const HttpMessage& request = *request_;
    easy_ =
        std::unique_ptr<CURL, EasyDeleter>(driver ? driver->takeEasyHandle() : curl_easy_init(), EasyDeleter{driver});
    if (!easy_) return Error(kCFNetworkErrorDomain, CurlErrorTranslation::kUnmappedBase + CURLE_FAILED_INIT);
    CURL* e = easy_.get();
    currentUrl_ = request.requestURL();
    method_ = request.requestMethod();
    autoredirect_ = options.autoredirect;
    headWithStatusLine_ = options.headWithStatusLine;
    body_ = std::move(body);
    fixedBody_ = request.body();
    hasBody_ = body_ != nullptr || !fixedBody_.empty() || method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
    expected_ = -1;
    if (auto length = request.copyHeaderFieldValue("Content-Length")) {
        std::string_view digits = trimmed(*length);
        if (allDigits(digits) && digits.size() < 19) expected_ = std::stoll(std::string(digits));
    } else if (!body_) {
        expected_ = static_cast<long long>(fixedBody_.size());
    }

    credentialsDropped_ = false;
    httpProxy_.clear();
    proxyAuthConfigured_ = false;
    requestSent_ = false;
    connectStatus_ = 0;
    authRoundPending_ = false;
    // A handle given back as configured (a plain GET's, straight to its server, which ended well)
    // still has what every exchange sets alike and what such a GET set: a small request is spared
    // libcurl's reset of the handle and the parsing of these options again. Everything that
    // differs between exchanges is set below either way.
    char* mark = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_PRIVATE, &mark) != CURLE_OK) mark = nullptr;
    const bool configured = mark == &gConfiguredMark;
    if (!configured) {
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, not by libcurl, so that their rules are ours.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Which headers a redirect target gets is decided here too (the credentials stay with
        // the origin), not by libcurl's own rule, whose notion of a followed request differs
        // between its versions.
        curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 1L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlHttpExchange::onHeader);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlHttpExchange::onWrite);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &CurlHttpExchange::onRead);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &CurlHttpExchange::onSeek);
        curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CurlHttpExchange::onRequestReady);
        curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // libcurl never decodes a body: bodies go on as sent, or through the exchange's own
        // decoder, which can stop between two decoded pieces when the delegate is full (libcurl
        // would keep all that one read decodes to, up to 64 MiB, and then fail).
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&gConfiguredMark));
    }
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
    // A platform stream opens its own connection unless asked to attempt a persistent one.
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, options.persistentConnection ? 0L : 1L);
    // A kept connection may have been closed by the server just as it is taken, and the request
    // must then go out again on a new one: a streamed body cannot be read again, so it takes a
    // new connection from the start (it may still be kept for the exchanges after it).
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, body_ ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, options.receiveBufferSize);
    if (hasBody_) curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferSize);
    // A stream hands bodies on as sent (the engine decodes them itself); a caller may ask for
    // them decoded.
    decodeContent_ = options.decodeContent;
    codingUnknown_ = false;
    decoder_.reset();
    decoded_.clear();
    decodedOfOffered_ = 0;
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_READDATA, this);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, options.validatesCertificateChain ? 1L : 0L);
    bool ownAuthority = false;
    {
        std::lock_guard lock(caMutex());
        if (!caFile().empty()) {
            curl_easy_setopt(e, CURLOPT_CAINFO, caFile().c_str());
            ownAuthority = true;
        }
    }
    // An empty proxy keeps libcurl from taking one from the environment: whether a proxy is used
    // is the caller's decision alone.
    switch (options.proxyKind) {
        case ProxyKind::None:
            if (!configured) curl_easy_setopt(e, CURLOPT_PROXY, "");
            break;
        case ProxyKind::HTTP:
            curl_easy_setopt(e, CURLOPT_PROXY, options.proxyHost.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(options.proxyPort));
            curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
            // The tunnel's answer reaches the header callback, so that a proxy's 407 to the
            // CONNECT can be told to the caller like any other response.
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 0L);
            httpProxy_ = proxyEndpoint(options.proxyHost, options.proxyPort);
            applyProxyCredentials(request);
            break;
        case ProxyKind::SOCKS:
            curl_easy_setopt(e, CURLOPT_PROXY, options.proxyHost.c_str());
            curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(options.proxyPort));
            curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
            break;
    }
    // Only such a handle goes back as configured: what any other request set (a method, a body's
    // sizes and buffer, a proxy and its credentials, a certificate authority) is not all set
    // again by the next exchange, so its handle is reset.
    keepConfigured_ = method_ == "GET" && !hasBody_ && options.proxyKind == ProxyKind::None && !ownAuthority;
    if (curl_easy_setopt(e, CURLOPT_URL, currentUrl_.c_str()) != CURLE_OK) return errorFor(CURLE_URL_MALFORMAT);
    applyMethod();
    return std::nullopt;
}

std::optional<Error> CurlHttpExchange::start(const std::shared_ptr<CurlMultiDriver>& driver) {
    driver_ = driver;
    if (body_) {
        std::weak_ptr<CurlHttpExchange> weak = weak_from_this();
        body_->setAvailabilityListener([weak] {
            if (auto self = weak.lock()) self->bodyAvailable();
        });
    }
    running_ = true;
    if (!driver->add(shared_from_this())) {
        running_ = false;
        return errorFor(CURLE_FAILED_INIT);
    }
    return std::nullopt;
}

void CurlHttpExchange::stop() {
    if (body_) body_->setAvailabilityListener(nullptr);
    if (!running_) return;
    running_ = false;
    if (auto driver = driver_.lock()) driver->remove(*this);
}

void CurlHttpExchange::resumeReceiving() {
    if (!receivePaused_ || !running_) return;
    receivePaused_ = false;
    // libcurl may hand the held-back data over again before this returns.
    curl_easy_pause(easy_.get(), sendPaused_.load() ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

void CurlHttpExchange::bodyAvailable() {
    bodyNotified_.store(true);
    if (!sendPaused_.exchange(false)) return;
    if (auto driver = driver_.lock()) driver->resume(shared_from_this());
}

void CurlHttpExchange::resumeNow() {
    if (!running_) return;
    curl_easy_pause(easy_.get(), receivePaused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

bool CurlHttpExchange::transferDone(CURLcode result) {
    if (result != CURLE_OK && !requestSent_ && connectStatus_ != 0) {
        // The proxy refused the tunnel: its 407 is an answer the caller may act on (it carries the
        // challenge); any other refusal is the tunnel's failure.
        if (connectStatus_ == 407) {
            status_ = connectStatus_;
            statusLine_ = connectStatusLine_;
            pendingHeaders_ = std::move(connectHeaders_);
            makeHeadFinal();
            finish(std::nullopt);
            return false;
        }
        if (connectStatus_ < 200 || connectStatus_ >= 300) {
            finish(ownError(CurlErrorTranslation::kHTTPSProxyUnexpectedResponseToCONNECT,
                            "The proxy refused the tunnel: " + connectStatusLine_));
            return false;
        }
    }
    if (result == CURLE_OK && redirectPending_) {
        std::optional<Error> refusal;
        if (followRedirect(refusal)) return true;
        if (refusal) {
            finish(std::move(refusal));
            return false;
        }
        // No usable target: the redirect response is the final one.
        makeHeadFinal();
    }
    if (result == CURLE_OK) {
        if (!headFinal_) makeHeadFinal();
        // A transfer that ended well left nothing of itself in the handle but its options.
        easy_.get_deleter().keepConfigured = keepConfigured_;
        if (decoder_ && decoder_->started() && !decoder_->complete()) {
            finish(cannotDecode("The response body ended before its coded data did"));
            return false;
        }
        finish(std::nullopt);
    } else if (abortReason_) {
        finish(abortReason_);
    } else {
        finish(errorFor(result));
    }
    return false;
}

void CurlHttpExchange::finish(std::optional<Error> error) {
    running_ = false;
    if (ended_) return;
    ended_ = true;
    if (delegate_) delegate_->exchangeEnded(error);
}

Error CurlHttpExchange::errorFor(CURLcode code) const {
    CurlErrorTranslation::Outcome outcome;
    outcome.code = code;
    outcome.message = errorBuffer_;
    outcome.url = currentUrl_;
    if (easy_) {
        long value = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_REQUEST_SIZE, &value) == CURLE_OK) outcome.requestSent = value > 0;
        value = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &value) == CURLE_OK) outcome.osErrno = value;
        value = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
            outcome.sslVerifyResult = value;
        }
    }
    return CurlErrorTranslation::errorFor(outcome);
}

Error CurlHttpExchange::ownError(long code, const std::string& reason) const {
    CurlErrorTranslation::Outcome outcome;
    outcome.message = reason;
    outcome.url = currentUrl_;
    return CurlErrorTranslation::ownError(code, outcome);
}

void CurlHttpExchange::applyMethod() {
    CURL* e = easy_.get();
    if (method_ == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method_ == "GET" && !hasBody_) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(expected_));
    } else if (hasBody_) {
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(expected_));
        if (method_ != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (method_ != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
    buildHeaderList();
}

void CurlHttpExchange::buildHeaderList() {
    curl_slist* list = nullptr;
    auto append = [&](const char* line) {
        if (curl_slist* grown = curl_slist_append(list, line)) list = grown;
    };
    // One buffer for every line: libcurl copies each as it is appended.
    std::string line;
    bool hasContentType = false;
    bool hasExpect = false;
    bool hasAccept = false;
    bool hasAcceptEncoding = false;
    for (const auto& [name, value] : request_->copyAllHeaderFields()) {
        // The length travels as libcurl's size option, so that it is never sent twice.
        if (HttpMessage::headerNamesEqual(name, "Content-Length")) continue;
        // The client's credentials were meant for the origin it asked, not for one it was sent to.
        if (credentialsDropped_ && isCredentialHeader(name)) continue;
        // A request without a body keeps the client's Content-Type, as the platform sends every
        // header it was given; only a redirect that turned the request into a GET drops it, with
        // the body it described.
        if (!hasBody_ && (HttpMessage::headerNamesEqual(name, "Transfer-Encoding") ||
                          (bodyDroppedByRedirect_ && HttpMessage::headerNamesEqual(name, "Content-Type")))) {
            continue;
        }
        hasContentType = hasContentType || HttpMessage::headerNamesEqual(name, "Content-Type");
        hasExpect = hasExpect || HttpMessage::headerNamesEqual(name, "Expect");
        hasAccept = hasAccept || HttpMessage::headerNamesEqual(name, "Accept");
        hasAcceptEncoding = hasAcceptEncoding || HttpMessage::headerNamesEqual(name, "Accept-Encoding");
        // "Name;" is libcurl's way of sending a header with an empty value.
        line.assign(name);
        if (value.empty()) {
            line += ';';
        } else {
            line.append(": ").append(value);
        }
        append(line.c_str());
    }
    // libcurl adds headers of its own that the request did not ask for; these blank entries
    // remove them (an Expect only ever goes with a body).
    if (!hasExpect && hasBody_) append("Expect:");
    if (!hasAccept) append("Accept:");
    // A caller that takes bodies decoded accepts every coding the decoder knows unless it says
    // otherwise, as the platform's URL loading does.
    if (decodeContent_ && !hasAcceptEncoding) append("Accept-Encoding: gzip, deflate, br");
    if (!hasContentType && method_ == "POST") append("Content-Type:");
    headers_.reset(list);
    curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list);
}

bool CurlHttpExchange::followRedirect(std::optional<Error>& refusal) {
    char* target = nullptr;
    if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
        return false;
    }
    std::string next = target;
    std::string scheme = lowerScheme(next);
    if (scheme != "http" && scheme != "https") {
        refusal = ownError(CurlErrorTranslation::kHTTPBadURL, "Redirect to a scheme other than http or https refused");
        return false;
    }
    if (lowerScheme(currentUrl_) == "https" && scheme == "http") {
        refusal = ownError(CurlErrorTranslation::kHTTPBadURL, "Redirect from https to http refused");
        return false;
    }
    if (++redirects_ > kMaxRedirects) {
        refusal = ownError(CurlErrorTranslation::kHTTPRedirectionLoopDetected, "Too many redirects");
        return false;
    }
    // Once the chain has left the request's origin it never carries the credentials again, not
    // even back to that origin, as browsers and curl do.
    const bool dropCredentials = !credentialsDropped_ && !sameOrigin(currentUrl_, next);
    const bool toGet =
        (status_ == 303 && method_ != "HEAD") || ((status_ == 301 || status_ == 302) && method_ == "POST");
    if (toGet) {
        method_ = "GET";
        bodyDroppedByRedirect_ = hasBody_;
        hasBody_ = false;
        if (body_) body_->setAvailabilityListener(nullptr);
        body_.reset();
        fixedBody_ = {};
        curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, nullptr);
        applyMethod();
    } else if (hasBody_) {
        if (body_) {
            // The streamed body went out once and cannot be read again.
            refusal =
                ownError(CurlErrorTranslation::kRequestBodyStreamExhausted, "Redirect needs the request body again");
            return false;
        }
        fixedOffset_ = 0;
        sent_ = 0;
    }
    if (dropCredentials) {
        credentialsDropped_ = true;
        buildHeaderList();
    }
    if (delegate_) delegate_->exchangeWillRedirect(status_, next);
    currentUrl_ = next;
    curl_easy_setopt(easy_.get(), CURLOPT_URL, currentUrl_.c_str());
    requestSent_ = false;
    connectStatus_ = 0;
    authRoundPending_ = false;
    status_ = 0;
    statusLine_.clear();
    pendingHeaders_.clear();
    redirectPending_ = false;
    headFinal_ = false;
    running_ = true;
    return true;
}

void CurlHttpExchange::makeHeadFinal() {
    // One value per name, in first-seen order and spelling; repeated fields are joined.
    HttpMessage::HeaderFields fields = HttpMessage::joinRepeatedFields(std::move(pendingHeaders_));
    pendingHeaders_.clear();
    headFinal_ = true;
    std::shared_ptr<HttpMessage> response =
        HttpMessage::createResponse(status_, headWithStatusLine_ ? statusLine_ : std::string(), std::move(fields));
    if (decodeContent_) {
        const std::string coding = response->copyHeaderFieldValue("Content-Encoding").value_or("");
        codingUnknown_ = ContentDecoder::judge(coding) == ContentDecoder::Verdict::Unknown;
        decoder_ = ContentDecoder::forCoding(coding);
    }
    if (headWithStatusLine_) response->setResponseProxy(httpProxy_);
    if (delegate_) delegate_->exchangeReceivedResponse(response);
}

bool CurlHttpExchange::checkFraming() {
    std::optional<std::string_view> length;
    bool lengthsDisagree = false;
    bool lengthInvalid = false;
    bool hasTransferEncoding = false;
    bool onlyChunked = true;
    size_t codings = 0;
    for (const auto& [name, value] : pendingHeaders_) {
        if (HttpMessage::headerNamesEqual(name, "Content-Length")) {
            forEachListElement(value, [&](std::string_view element) {
                if (!allDigits(element)) lengthInvalid = true;
                if (length && *length != element) lengthsDisagree = true;
                if (!length) length = element;
            });
            if (trimmed(value).empty()) lengthInvalid = true;
        } else if (HttpMessage::headerNamesEqual(name, "Transfer-Encoding")) {
            hasTransferEncoding = true;
            forEachListElement(value, [&](std::string_view element) {
                ++codings;
                onlyChunked = onlyChunked && HttpMessage::headerNamesEqual(element, "chunked");
            });
        }
    }
    const char* reason = nullptr;
    if (lengthsDisagree) {
        reason = "Response has conflicting Content-Length values";
    } else if (lengthInvalid) {
        reason = "Response has an invalid Content-Length";
    } else if (hasTransferEncoding && length) {
        reason = "Response has both Transfer-Encoding and Content-Length";
    } else if (hasTransferEncoding && (codings != 1 || !onlyChunked)) {
        reason = "Response has a transfer coding other than chunked";
    }
    if (reason == nullptr) return true;
    abortReason_ = ownError(CurlErrorTranslation::kHTTPParseFailure, reason);
    return false;
}

size_t CurlHttpExchange::receiveHeaderLineForTest(std::string_view line) {
    requestSent_ = true;
    std::string copy(line);
    return onHeader(copy.data(), 1, copy.size(), this);
}

size_t CurlHttpExchange::onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlHttpExchange*>(user);
    const size_t n = size * count;
    if (self->headFinal_) return n;  // trailers after the body
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (!self->requestSent_) {
        self->recordConnectHeader(line);
        return n;
    }
    if (line.substr(0, 5) == "HTTP/") {
        self->statusLine_ = std::string(line);
        self->pendingHeaders_.clear();
        self->redirectPending_ = false;
        self->authRoundPending_ = false;
        const size_t space = line.find(' ');
        self->status_ = 0;
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            if (code.size() == 3 && allDigits(code)) self->status_ = std::stoi(std::string(code));
        }
        return n;
    }
    if (line.empty()) {
        if (self->status_ >= 100 && self->status_ < 200) return n;  // an interim response; the real one follows
        if (!self->checkFraming()) return 0;
        const bool hasLocation =
            std::any_of(self->pendingHeaders_.begin(), self->pendingHeaders_.end(),
                        [](const auto& h) { return HttpMessage::headerNamesEqual(h.first, "Location"); });
        if (self->autoredirect_ && isFollowedRedirect(self->status_) && hasLocation) {
            self->redirectPending_ = true;
            return n;
        }
        if (self->status_ == 407 && self->proxyAuthConfigured_) {
            // libcurl may answer this challenge itself (Digest, NTLM) and send the request again;
            // the 407 is final only when its body comes or the transfer ends on it.
            self->authRoundPending_ = true;
            return n;
        }
        self->makeHeadFinal();
        return n;
    }
    if ((line[0] == ' ' || line[0] == '\t') && !self->pendingHeaders_.empty()) {
        self->pendingHeaders_.back().second += " ";
        self->pendingHeaders_.back().second += trimmed(line);
        return n;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    // A response has a dozen fields or so: room for them at once, not by doubling.
    if (self->pendingHeaders_.capacity() == 0) self->pendingHeaders_.reserve(kTypicalFieldCount);
    self->pendingHeaders_.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trimmed(line.substr(colon + 1))));
    return n;
}

size_t CurlHttpExchange::onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlHttpExchange*>(user);
    const size_t n = size * count;
    if (!self->headFinal_ && self->authRoundPending_) self->makeHeadFinal();
    if (!self->headFinal_ || self->delegate_ == nullptr) return n;  // the body of a followed redirect
    if (n > 0 && self->codingUnknown_) {
        self->abortReason_ = self->cannotDecode("The response body is in a coding that cannot be decoded");
        return 0;
    }
    if (self->decoder_) return self->receiveCoded(data, n);
    if (!self->delegate_->exchangeReceivedData(data, n)) {
        // libcurl keeps the block and offers it again once resumed.
        self->receivePaused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    return n;
}

size_t CurlHttpExchange::receiveCoded(const char* data, size_t n) {
    std::string_view input(data, n);
    // libcurl offers data it kept during a pause again from where that data began: what was
    // decoded of it before is not decoded twice.
    const size_t skip = std::min(decodedOfOffered_, n);
    input.remove_prefix(skip);
    decodedOfOffered_ -= skip;
    for (;;) {
        if (!decoded_.empty()) {
            if (!delegate_->exchangeReceivedData(decoded_.data(), decoded_.size())) {
                // libcurl keeps this data (undecoded) and offers it again once resumed; the
                // exchange keeps one decoded piece and the decoder's state, nothing more.
                decodedOfOffered_ += n - input.size();
                receivePaused_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            decoded_.clear();
        }
        if (input.empty() && !decoder_->hasMore()) return n;
        if (!decoder_->decode(input, decoded_)) {
            abortReason_ = cannotDecode("The response body is not in the coding its head names");
            return 0;
        }
    }
}

Error CurlHttpExchange::cannotDecode(const std::string& reason) const {
    return ownError(CurlErrorTranslation::kUnmappedBase + CURLE_BAD_CONTENT_ENCODING, reason);
}

size_t CurlHttpExchange::onRead(char* out, size_t size, size_t count, void* user) {
    auto* self = static_cast<CurlHttpExchange*>(user);
    size_t room = size * count;
    if (self->expected_ >= 0) {
        room = static_cast<size_t>(std::min<long long>(static_cast<long long>(room), self->expected_ - self->sent_));
        if (room == 0) return 0;
    }
    if (!self->body_) {
        const size_t n = std::min(room, self->fixedBody_.size() - self->fixedOffset_);
        std::memcpy(out, self->fixedBody_.data() + self->fixedOffset_, n);
        self->fixedOffset_ += n;
        self->sent_ += static_cast<long long>(n);
        if (n > 0 && self->delegate_) self->delegate_->exchangeSentBody(n);
        return n;
    }
    const size_t n = self->readStreamedBody(out, room);
    if (n > 0 && n <= room && self->delegate_) self->delegate_->exchangeSentBody(n);
    return n;
}

int CurlHttpExchange::onSeek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlHttpExchange*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (!self->body_) {
        self->fixedOffset_ = 0;
        self->sent_ = 0;
        return CURL_SEEKFUNC_OK;
    }
    // What a streamed body gave is gone; with nothing given yet, its start is where it stands.
    return self->sent_ == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

size_t CurlHttpExchange::readStreamedBody(char* out, size_t room) {
    for (;;) {
        bodyNotified_.store(false);
        auto taken = body_->take(reinterpret_cast<uint8_t*>(out), room);
        if (taken.failed) return CURL_READFUNC_ABORT;
        if (taken.count > 0) {
            sent_ += static_cast<long long>(taken.count);
            return taken.count;
        }
        if (taken.atEnd) {
            // A body that ends short of its declared length must not leave a request on the wire
            // that the server would wait on or take as complete.
            if (expected_ >= 0 && sent_ < expected_) return CURL_READFUNC_ABORT;
            return 0;
        }
        sendPaused_.store(true);
        // The writer may have added bytes between the take and the pause: whoever clears the
        // pause flag first (the writer's notice or this check) sees to them.
        if (bodyNotified_.load() && sendPaused_.exchange(false)) continue;
        return CURL_READFUNC_PAUSE;
    }
}

std::string CurlHttpExchange::proxyEndpoint(const std::string& host, unsigned port) {
    const bool ipv6 = host.find(':') != std::string::npos;
    return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

void CurlHttpExchange::applyProxyCredentials(const HttpMessage& request) {
    const auto& credentials = request.appliedProxyCredentials();
    // Credentials go to the proxy that asked for them and to no other.
    if (!credentials || credentials->proxy != httpProxy_) return;
    long mask = CURLAUTH_BASIC;
    if (credentials->scheme == HttpAuthentication::kSchemeDigest) mask = CURLAUTH_DIGEST;
    if (credentials->scheme == HttpAuthentication::kSchemeNTLM) mask = CURLAUTH_NTLM;
    if (credentials->scheme == HttpAuthentication::kSchemeNegotiate) mask = CURLAUTH_NEGOTIATE;
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_PROXYAUTH, mask);
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, credentials->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, credentials->password.c_str());
    proxyAuthConfigured_ = true;
}

void CurlHttpExchange::recordConnectHeader(std::string_view line) {
    if (line.substr(0, 5) == "HTTP/") {
        connectStatusLine_ = std::string(line);
        connectHeaders_.clear();
        connectStatus_ = 0;
        const size_t space = line.find(' ');
        if (space != std::string_view::npos) {
            std::string_view code = line.substr(space + 1, 3);
            if (code.size() == 3 && allDigits(code)) connectStatus_ = std::stoi(std::string(code));
        }
        return;
    }
    const size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) return;
    connectHeaders_.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
}

int CurlHttpExchange::onRequestReady(void* user, char*, char*, int, int) {
    // Everything before this (a proxy's answers to CONNECT) belonged to the tunnel.
    static_cast<CurlHttpExchange*>(user)->requestSent_ = true;
    return CURL_PREREQFUNC_OK;
}

}  // namespace platform::cfnetwork
