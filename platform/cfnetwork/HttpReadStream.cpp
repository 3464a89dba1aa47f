#include "platform/cfnetwork/HttpReadStream.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/cfnetwork/CurlMultiDriver.h"
#include "platform/cfnetwork/StreamedBody.h"

namespace platform::cfnetwork {

namespace {

// Below this many unread bytes a paused transfer is resumed.
constexpr size_t kReceiveLowWater = HttpReadStream::kReceiveHighWater / 2;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lowerScheme(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos) return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

std::string trim(std::string_view s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

bool isFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::mutex& caMutex() {
    static std::mutex mutex;
    return mutex;
}
std::string& caFile() {
    static std::string file;
    return file;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

// The state one request shares between the owning thread and the network thread.
//
// Threads: configure() runs on the owning thread before the handle reaches the driver; the curl
//   callbacks, transferDone() and resumeOnNetworkThread() run on the network thread; read() and the
//   event checks run on the owning thread.
// Locks: mutex_ guards the members marked shared; it is never held while libcurl is called or a
//   source is signalled.
// Lifetime: shared by the stream and the driver; the easy handle dies with the last owner, after
//   the driver took it out of its multi handle.
class HttpReadStream::Transfer : public CurlMultiDriver::Transfer, public std::enable_shared_from_this<Transfer> {
public:
    struct Setup {
        std::shared_ptr<const HttpMessage> request;
        std::shared_ptr<StreamedBody> body;
        bool autoredirect = false;
        bool validatesChain = true;
        ProxyKind proxyKind = ProxyKind::None;
        ProxyEndpoint proxy;
    };

    explicit Transfer(std::shared_ptr<RunLoopSource> source) : source_(std::move(source)) {}

    ~Transfer() override {
        if (body_) body_->setAvailabilityListener(nullptr);
    }

    std::optional<Error> configure(const Setup& setup, std::weak_ptr<CurlMultiDriver> driver) {
        driver_ = std::move(driver);
        easy_.reset(curl_easy_init());
        if (!easy_) return Error(kCFNetworkErrorDomain, CurlErrorTranslation::kUnmappedBase + CURLE_FAILED_INIT);
        CURL* e = easy_.get();
        currentUrl_ = setup.request->requestURL();
        {
            std::lock_guard lock(mutex_);
            finalUrl_ = currentUrl_;
        }
        method_ = setup.request->requestMethod();
        requestHeaders_ = setup.request->copyAllHeaderFields();
        autoredirect_ = setup.autoredirect;
        body_ = setup.body;
        fixedBody_ = setup.request->body();
        bodyDroppedByRedirect_ = false;
        hasBody_ = body_ != nullptr || !fixedBody_.empty() || method_ == "POST" || method_ == "PUT" ||
                   method_ == "PATCH";
        expected_ = -1;
        if (auto length = setup.request->copyHeaderFieldValue("Content-Length")) {
            std::string digits = trim(*length);
            if (!digits.empty() && digits.size() < 19 &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                expected_ = std::stoll(digits);
            }
        } else if (!body_) {
            expected_ = static_cast<long long>(fixedBody_.size());
        }

        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer_);
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        // A stream of the platform opens its own connection unless asked to attempt a persistent
        // one, which nothing here does; the network thread's connection cache must not change that.
        curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Redirects are followed here, not by libcurl, so that their rules are ours.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // The engine decodes bodies itself and wants them as sent.
        curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, setup.validatesChain ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        {
            std::lock_guard lock(caMutex());
            if (!caFile().empty()) curl_easy_setopt(e, CURLOPT_CAINFO, caFile().c_str());
        }
        // An empty proxy keeps libcurl from taking one from the environment: whether a proxy is
        // used is the caller's decision alone.
        switch (setup.proxyKind) {
            case ProxyKind::None:
                curl_easy_setopt(e, CURLOPT_PROXY, "");
                break;
            case ProxyKind::HTTP:
                curl_easy_setopt(e, CURLOPT_PROXY, setup.proxy.host.c_str());
                curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(setup.proxy.port));
                curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
                break;
            case ProxyKind::SOCKS:
                curl_easy_setopt(e, CURLOPT_PROXY, setup.proxy.host.c_str());
                curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(setup.proxy.port));
                curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_SOCKS5_HOSTNAME));
                break;
        }
        if (curl_easy_setopt(e, CURLOPT_URL, currentUrl_.c_str()) != CURLE_OK) {
            CurlErrorTranslation::Outcome outcome;
            outcome.code = CURLE_URL_MALFORMAT;
            outcome.url = currentUrl_;
            return CurlErrorTranslation::errorFor(outcome);
        }
        applyMethod();

        if (body_) {
            std::weak_ptr<Transfer> weak = weak_from_this();
            body_->setAvailabilityListener([weak] {
                if (auto self = weak.lock()) self->bodyAvailable();
            });
        }
        return std::nullopt;
    }

    CURL* easyHandle() override { return easy_.get(); }

    bool transferDone(CURLcode result) override {
        if (result == CURLE_OK && redirectPending_) {
            CURLcode refused = CURLE_OK;
            std::string reason;
            if (followRedirect(refused, reason)) return true;
            if (refused != CURLE_OK) {
                finish(result, errorFor(refused, reason));
                return false;
            }
            // No usable target: the redirect response is the final one.
            makeHeadFinal();
        }
        if (result == CURLE_OK) {
            if (!headFinal_) makeHeadFinal();
            finish(result, std::nullopt);
        } else {
            finish(result, errorFor(result, errorBuffer_));
        }
        return false;
    }

    void resumeOnNetworkThread() override { curl_easy_pause(easy_.get(), CURLPAUSE_CONT); }

    // Owning thread.
    long read(uint8_t* out, size_t length) {
        bool resume = false;
        long n = 0;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return unreadLocked() > 0 || completed_ || closed_; });
            if (unreadLocked() > 0) {
                size_t count = std::min(length, unreadLocked());
                std::memcpy(out, received_.data() + readOffset_, count);
                readOffset_ += count;
                if (readOffset_ == received_.size()) {
                    received_.clear();
                    readOffset_ = 0;
                } else if (readOffset_ >= kReceiveLowWater) {
                    received_.erase(0, readOffset_);
                    readOffset_ = 0;
                }
                if (recvPaused_ && unreadLocked() < kReceiveLowWater) {
                    recvPaused_ = false;
                    resume = true;
                }
                armed_ = true;
                n = static_cast<long>(count);
            } else if (completed_ && !error_ && !closed_) {
                zeroRead_ = true;
                n = 0;
            } else {
                n = -1;
            }
        }
        if (resume) requestResume();
        source_->signal();
        return n;
    }

    struct Due {
        bool bytes = false;
        bool end = false;
        bool error = false;
    };
    // Which events are due now; taking HasBytesAvailable disarms it until the next read or data.
    Due takeDue(bool clientWantsBytes) {
        std::lock_guard lock(mutex_);
        Due due;
        if (closed_) return due;
        const bool headReady = response_ != nullptr;
        const bool ok = completed_ && !error_;
        if (headReady && armed_ && (unreadLocked() > 0 || (ok && !zeroRead_))) {
            due.bytes = true;
            armed_ = false;
        }
        due.end = ok && unreadLocked() == 0 && (zeroRead_ || !clientWantsBytes);
        due.error = completed_ && error_ && (!headReady || unreadLocked() == 0);
        return due;
    }

    bool hasBytesAvailable() {
        std::lock_guard lock(mutex_);
        return unreadLocked() > 0 || completed_;
    }
    std::shared_ptr<const HttpMessage> response() {
        std::lock_guard lock(mutex_);
        return response_;
    }
    std::string finalUrl() {
        std::lock_guard lock(mutex_);
        return finalUrl_;
    }
    std::optional<Error> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    bool atEnd() {
        std::lock_guard lock(mutex_);
        return completed_ && !error_ && zeroRead_;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

private:
    size_t unreadLocked() const { return received_.size() - readOffset_; }

    void requestResume() {
        if (auto driver = driver_.lock()) driver->resume(shared_from_this());
    }

    // The writer put bytes into the body (any thread but the network thread's callbacks).
    void bodyAvailable() {
        bool resume = false;
        {
            std::lock_guard lock(mutex_);
            bodyNotified_ = true;
            resume = sendPaused_;
            sendPaused_ = false;
        }
        if (resume) requestResume();
    }

    Error errorFor(CURLcode code, const std::string& message) {
        CurlErrorTranslation::Outcome outcome;
        outcome.code = code;
        outcome.message = message;
        outcome.url = currentUrl_;
        long value = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &value) == CURLE_OK) outcome.osErrno = value;
        value = 0;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_SSL_VERIFYRESULT, &value) == CURLE_OK) {
            outcome.sslVerifyResult = value;
        }
        return CurlErrorTranslation::errorFor(outcome);
    }

    void finish(CURLcode, std::optional<Error> error) {
        {
            std::lock_guard lock(mutex_);
            completed_ = true;
            if (error && !error_) error_ = std::move(error);
            armed_ = true;
            changed_.notify_all();
        }
        source_->signal();
    }

    void applyMethod() {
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

    void buildHeaderList() {
        curl_slist* list = nullptr;
        auto append = [&](const std::string& line) {
            if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
        };
        bool hasContentType = false;
        bool hasExpect = false;
        bool hasAccept = false;
        for (const auto& [name, value] : requestHeaders_) {
            // The length travels as libcurl's size option, so that it is never sent twice.
            if (equalsIgnoreCase(name, "Content-Length")) continue;
            // A request without a body keeps the client's Content-Type, as the platform sends every
            // header it was given; only a redirect that turned the request into a GET drops it,
            // with the body it described.
            if (!hasBody_ && (equalsIgnoreCase(name, "Transfer-Encoding") ||
                              (bodyDroppedByRedirect_ && equalsIgnoreCase(name, "Content-Type")))) {
                continue;
            }
            hasContentType = hasContentType || equalsIgnoreCase(name, "Content-Type");
            hasExpect = hasExpect || equalsIgnoreCase(name, "Expect");
            hasAccept = hasAccept || equalsIgnoreCase(name, "Accept");
            // "Name;" is libcurl's way of sending a header with an empty value.
            append(value.empty() ? name + ";" : name + ": " + value);
        }
        // libcurl adds headers of its own that the request did not ask for; these blank entries
        // remove them.
        if (!hasExpect) append("Expect:");
        if (!hasAccept) append("Accept:");
        if (!hasContentType && method_ == "POST") append("Content-Type:");
        headers_.reset(list);
        curl_easy_setopt(easy_.get(), CURLOPT_HTTPHEADER, list);
    }

    // A redirect response ended; false when it is not followed (refused is then set when the
    // redirect must fail the stream).
    bool followRedirect(CURLcode& refused, std::string& reason) {
        char* target = nullptr;
        if (curl_easy_getinfo(easy_.get(), CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
            return false;
        }
        std::string next = target;
        std::string scheme = lowerScheme(next);
        if (scheme != "http" && scheme != "https") {
            refused = CURLE_UNSUPPORTED_PROTOCOL;
            reason = "Redirect to a scheme other than http or https refused";
            return false;
        }
        if (lowerScheme(currentUrl_) == "https" && scheme == "http") {
            refused = CURLE_UNSUPPORTED_PROTOCOL;
            reason = "Redirect from https to http refused";
            return false;
        }
        if (++redirects_ > HttpReadStream::kMaxRedirects) {
            refused = CURLE_TOO_MANY_REDIRECTS;
            reason = "Too many redirects";
            return false;
        }
        const bool toGet = (status_ == 303 && method_ != "HEAD") || ((status_ == 301 || status_ == 302) && method_ == "POST");
        if (toGet) {
            method_ = "GET";
            bodyDroppedByRedirect_ = hasBody_;
            hasBody_ = false;
            body_.reset();
            fixedBody_.clear();
            curl_easy_setopt(easy_.get(), CURLOPT_CUSTOMREQUEST, nullptr);
            applyMethod();
        } else if (hasBody_) {
            if (body_) {
                // The streamed body went out once and cannot be read again.
                refused = CURLE_SEND_FAIL_REWIND;
                reason = "Redirect needs the request body again";
                return false;
            }
            fixedOffset_ = 0;
            sent_ = 0;
        }
        currentUrl_ = next;
        curl_easy_setopt(easy_.get(), CURLOPT_URL, currentUrl_.c_str());
        status_ = 0;
        statusLine_.clear();
        pendingHeaders_.clear();
        redirectPending_ = false;
        headFinal_ = false;
        {
            std::lock_guard lock(mutex_);
            finalUrl_ = currentUrl_;
        }
        return true;
    }

    void makeHeadFinal() {
        // One value per name, in first-seen order and spelling; repeated fields are joined.
        HttpMessage::HeaderFields fields;
        for (const auto& field : pendingHeaders_) {
            const std::string& name = field.first;
            auto it = std::find_if(fields.begin(), fields.end(),
                                   [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
            if (it == fields.end()) {
                fields.emplace_back(name, field.second);
            } else {
                it->second += ", " + field.second;
            }
        }
        headFinal_ = true;
        {
            std::lock_guard lock(mutex_);
            response_ = HttpMessage::createResponse(status_, statusLine_, std::move(fields));
            finalUrl_ = currentUrl_;
            armed_ = true;
        }
        source_->signal();
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (self->headFinal_) return n;  // trailers after the body
        std::string_view line(data, n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.substr(0, 5) == "HTTP/") {
            self->statusLine_ = std::string(line);
            self->pendingHeaders_.clear();
            self->redirectPending_ = false;
            size_t space = line.find(' ');
            self->status_ = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
            return n;
        }
        if (line.empty()) {
            if (self->status_ < 200) return n;  // an interim response; the real one follows
            bool hasLocation = std::any_of(self->pendingHeaders_.begin(), self->pendingHeaders_.end(),
                                           [](const auto& h) { return equalsIgnoreCase(h.first, "Location"); });
            if (self->autoredirect_ && isFollowedRedirect(self->status_) && hasLocation) {
                self->redirectPending_ = true;
                return n;
            }
            self->makeHeadFinal();
            return n;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !self->pendingHeaders_.empty()) {
            self->pendingHeaders_.back().second += " " + trim(line);
            return n;
        }
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) return n;
        self->pendingHeaders_.emplace_back(std::string(line.substr(0, colon)), trim(line.substr(colon + 1)));
        return n;
    }

    static size_t onWrite(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        const size_t n = size * count;
        if (!self->headFinal_) return n;  // the body of a redirect that is followed
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) return n;
            if (self->unreadLocked() >= HttpReadStream::kReceiveHighWater) {
                // libcurl keeps the block and hands it over again once resumed.
                self->recvPaused_ = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            self->received_.append(data, n);
            self->armed_ = true;
            self->changed_.notify_all();
        }
        self->source_->signal();
        return n;
    }

    static size_t onRead(char* out, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        size_t room = size * count;
        if (self->expected_ >= 0) {
            room = static_cast<size_t>(std::min<long long>(static_cast<long long>(room), self->expected_ - self->sent_));
            if (room == 0) return 0;
        }
        if (!self->body_) {
            size_t n = std::min(room, self->fixedBody_.size() - self->fixedOffset_);
            std::memcpy(out, self->fixedBody_.data() + self->fixedOffset_, n);
            self->fixedOffset_ += n;
            self->sent_ += static_cast<long long>(n);
            return n;
        }
        for (;;) {
            {
                std::lock_guard lock(self->mutex_);
                self->bodyNotified_ = false;
            }
            auto taken = self->body_->take(reinterpret_cast<uint8_t*>(out), room);
            if (taken.failed) return CURL_READFUNC_ABORT;
            if (taken.count > 0) {
                self->sent_ += static_cast<long long>(taken.count);
                return taken.count;
            }
            if (taken.atEnd) {
                // A body that ends short of its declared length must not leave a request on the
                // wire that the server would wait on or take as complete.
                if (self->expected_ >= 0 && self->sent_ < self->expected_) return CURL_READFUNC_ABORT;
                return 0;
            }
            std::lock_guard lock(self->mutex_);
            if (self->bodyNotified_) continue;
            self->sendPaused_ = true;
            return CURL_READFUNC_PAUSE;
        }
    }

    const std::shared_ptr<RunLoopSource> source_;
    std::weak_ptr<CurlMultiDriver> driver_;

    // Set by configure(), then network thread only.
    std::unique_ptr<CURL, EasyDeleter> easy_;
    std::unique_ptr<curl_slist, SlistDeleter> headers_;
    char errorBuffer_[CURL_ERROR_SIZE] = {};
    std::string method_;
    std::string currentUrl_;
    HttpMessage::HeaderFields requestHeaders_;
    bool autoredirect_ = false;
    int redirects_ = 0;
    int status_ = 0;
    std::string statusLine_;
    HttpMessage::HeaderFields pendingHeaders_;
    bool headFinal_ = false;
    bool redirectPending_ = false;
    std::shared_ptr<StreamedBody> body_;
    std::string fixedBody_;
    size_t fixedOffset_ = 0;
    bool hasBody_ = false;
    bool bodyDroppedByRedirect_ = false;
    long long expected_ = -1;
    long long sent_ = 0;

    // Shared, guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string received_;
    size_t readOffset_ = 0;
    bool recvPaused_ = false;
    bool sendPaused_ = false;
    bool bodyNotified_ = false;
    std::shared_ptr<const HttpMessage> response_;
    std::string finalUrl_;
    bool completed_ = false;
    std::optional<Error> error_;
    bool armed_ = false;
    bool zeroRead_ = false;
    bool closed_ = false;
};

std::shared_ptr<HttpReadStream> HttpReadStream::createForHTTPRequest(std::shared_ptr<const HttpMessage> request) {
    if (!request || !request->isRequest()) return nullptr;
    std::shared_ptr<HttpReadStream> stream(new HttpReadStream(std::move(request), nullptr));
    stream->init();
    return stream;
}

std::shared_ptr<HttpReadStream> HttpReadStream::createForStreamedHTTPRequest(std::shared_ptr<const HttpMessage> request,
                                                                             std::shared_ptr<ReadStream> body) {
    if (!request || !request->isRequest() || !std::dynamic_pointer_cast<StreamedBody>(body)) return nullptr;
    std::shared_ptr<HttpReadStream> stream(new HttpReadStream(std::move(request), std::move(body)));
    stream->init();
    return stream;
}

HttpReadStream::HttpReadStream(std::shared_ptr<const HttpMessage> request, std::shared_ptr<ReadStream> body)
    : request_(std::move(request)), bodyStream_(std::move(body)) {}

void HttpReadStream::init() {
    std::weak_ptr<HttpReadStream> weak = weak_from_this();
    client_ = std::make_unique<StreamClient>([weak] {
        if (auto stream = weak.lock()) stream->perform();
    });
    transfer_ = std::make_shared<Transfer>(client_->source());
}

HttpReadStream::~HttpReadStream() { close(); }

void HttpReadStream::setCertificateAuthorityFileForTest(const std::string& path) {
    std::lock_guard lock(caMutex());
    caFile() = path;
}

void HttpReadStream::setHTTPProxy(ProxyEndpoint proxy) {
    proxyKind_ = ProxyKind::HTTP;
    proxy_ = std::move(proxy);
}

void HttpReadStream::setSOCKSProxy(ProxyEndpoint proxy) {
    proxyKind_ = ProxyKind::SOCKS;
    proxy_ = std::move(proxy);
}

std::shared_ptr<const HttpMessage> HttpReadStream::copyResponseHeader() { return transfer_->response(); }

std::string HttpReadStream::copyFinalURL() {
    if (!opened_) return request_->requestURL();
    return transfer_->finalUrl();
}

bool HttpReadStream::setClient(unsigned events, Callback callback) {
    if (!callback) return client_->setClient(events, {});
    return client_->setClient(events, [this, callback](StreamEvent e) { callback(*this, e); });
}

void HttpReadStream::scheduleWithRunLoop(RunLoop& loop, const std::string& mode) { client_->schedule(loop, mode); }

void HttpReadStream::unscheduleFromRunLoop(RunLoop& loop, const std::string& mode) { client_->unschedule(loop, mode); }

bool HttpReadStream::open() {
    if (opened_ || closed_) return false;
    opened_ = true;
    Transfer::Setup setup;
    setup.request = request_;
    setup.body = std::dynamic_pointer_cast<StreamedBody>(bodyStream_);
    setup.autoredirect = autoredirect_;
    setup.validatesChain = ssl_.validatesCertificateChain;
    setup.proxyKind = proxyKind_;
    setup.proxy = proxy_;
    driver_ = CurlMultiDriver::forCurrentThread();
    if (auto error = transfer_->configure(setup, driver_)) {
        openError_ = std::move(error);
        driver_.reset();
        return false;
    }
    driver_->add(transfer_);
    openPending_ = true;
    client_->signal();
    return true;
}

long HttpReadStream::read(uint8_t* buffer, size_t length) {
    if (!opened_ || closed_ || openError_) return -1;
    return transfer_->read(buffer, length);
}

bool HttpReadStream::hasBytesAvailable() { return opened_ && !closed_ && transfer_->hasBytesAvailable(); }

StreamStatus HttpReadStream::status() {
    if (closed_) return StreamStatus::Closed;
    if (!opened_) return StreamStatus::NotOpen;
    if (openError_ || transfer_->error()) return StreamStatus::Error;
    if (transfer_->atEnd()) return StreamStatus::AtEnd;
    return StreamStatus::Open;
}

std::optional<Error> HttpReadStream::copyError() {
    if (openError_) return openError_;
    return transfer_->error();
}

void HttpReadStream::close() {
    if (closed_) return;
    closed_ = true;
    client_->invalidate();
    transfer_->close();
    if (driver_) {
        driver_->remove(transfer_);
        driver_.reset();
    }
}

void HttpReadStream::perform() {
    if (closed_ || !opened_) return;
    if (openPending_) {
        openPending_ = false;
        client_->notify(kStreamEventOpenCompleted);
        if (closed_) return;
    }
    auto due = transfer_->takeDue(client_->wants(kStreamEventHasBytesAvailable));
    if (due.bytes) {
        client_->notify(kStreamEventHasBytesAvailable);
        // One event a pass; another pass looks at what the read left due.
        if (!closed_) client_->signal();
        return;
    }
    if (due.error && !errorDelivered_) {
        errorDelivered_ = true;
        client_->notify(kStreamEventErrorOccurred);
        return;
    }
    if (due.end && !endDelivered_) {
        endDelivered_ = true;
        client_->notify(kStreamEventEndEncountered);
    }
}

}  // namespace platform::cfnetwork
