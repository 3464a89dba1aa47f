#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::cfnetwork {

class HttpAuthentication;

// A stream error as the platform reports it beside its error objects: a domain number and a code.
struct StreamError {
    static constexpr long kDomainCustom = -1;
    long domain = 0;
    int error = 0;
};

// An HTTP message: a request the caller builds, or a response a read stream received.
//
// Header fields keep the order in which they were first set; setting a name again (compared
// without regard to case) replaces the value in place and keeps the first spelling of the name.
//
// Threads: a message is built on one thread and then only read; a response message handed out by
// a stream is never changed again, so it may be read from any thread.
class HttpMessage {
public:
    using HeaderFields = std::vector<std::pair<std::string, std::string>>;

    static constexpr const char* kHTTPVersion1_1 = "HTTP/1.1";
    // A request has a few fields: lists of them get this room at once, not by doubling.
    static constexpr size_t kTypicalRequestFieldCount = 8;
    // Up to this many fields, repeated names are found by comparing names pairwise.
    static constexpr size_t kPairwiseFieldLimit = 32;

    // A request message. `url` is the absolute URL requested; `version` is the protocol version
    // ("HTTP/1.1", the only one the streams speak).
    static std::shared_ptr<HttpMessage> createRequest(std::string method, std::string url,
                                                      std::string version = kHTTPVersion1_1);
    // A response message; `statusLine` is the line as received ("HTTP/1.1 200 OK"), or empty
    // when the response had none.
    static std::shared_ptr<HttpMessage> createResponse(int statusCode, std::string statusLine, HeaderFields headers);

    bool isRequest() const { return isRequest_; }

    // Sets a header field. A name that is empty or holds a control character, a blank or ":",
    // and a value holding CR, LF or NUL, are refused (false, nothing set): such a field would let
    // outside text add header lines of its own.
    bool setHeaderFieldValue(const std::string& name, const std::string& value);
    // The value of `name` (without regard to case), or nullopt.
    std::optional<std::string> copyHeaderFieldValue(std::string_view name) const;
    const HeaderFields& copyAllHeaderFields() const { return headers_; }
    void removeHeaderField(std::string_view name);

    // A body sent with the request as a whole (the streamed alternative is a body stream).
    void setBody(std::string body) { body_ = std::move(body); }
    const std::string& body() const { return body_; }

    // Request side.
    const std::string& requestMethod() const { return method_; }
    const std::string& requestURL() const { return url_; }

    // Response side: the status code (0 for a request), the status line as received and the
    // version, its first word (nullopt when the line is empty).
    int responseStatusCode() const { return statusCode_; }
    std::optional<std::string> copyResponseStatusLine() const;
    std::optional<std::string> copyVersion() const;

    // The proxy a response came through, "host:port"; empty for a direct connection.
    const std::string& responseProxy() const { return responseProxy_; }
    void setResponseProxy(std::string proxy) { responseProxy_ = std::move(proxy); }

    // Proxy credentials applied to a request. They never become a header of the message: the
    // stream hands them to the proxy that asked for them, and only when it connects through that
    // very proxy, so that neither an origin server nor another proxy can ever see them.
    struct AppliedProxyCredentials {
        std::string scheme;  // "Basic", "Digest", "NTLM" or "Negotiate"
        std::string user;
        std::string password;
        std::string proxy;  // "host:port" of the proxy that asked
    };
    // Applies `credentials` (the user name and password entries of HttpAuthentication) for the
    // challenge `authentication` was made from. False, with `error` set, when they cannot be
    // applied: the challenge came from no proxy, or a user name or password is needed and missing.
    bool applyCredentials(const HttpAuthentication& authentication,
                          const std::map<std::string, std::string>& credentials, StreamError* error);
    const std::optional<AppliedProxyCredentials>& appliedProxyCredentials() const { return proxyCredentials_; }

    // The fields of a response head as one field per name (compared without regard to case),
    // where the name first came and as it was first spelt; the values of a repeated name are
    // joined with ", " in arrival order. When `comparisons` is given, the comparisons of names
    // made are added to it, so that tests can check the work a large head costs.
    static HeaderFields joinRepeatedFields(HeaderFields fields, size_t* comparisons = nullptr);

    static bool isValidHeaderName(std::string_view name);
    // Header field names compare without regard to ASCII case.
    static bool headerNamesEqual(std::string_view a, std::string_view b);
    static bool isValidHeaderValue(std::string_view value);

private:
    // Only the factories make messages (the tag is theirs alone), in one allocation with their
    // shared pointer's count.
    struct Made {
        explicit Made() = default;
    };

public:
    explicit HttpMessage(Made) {}

private:
    bool isRequest_ = true;
    std::string method_;
    std::string url_;
    std::string version_;
    int statusCode_ = 0;
    std::string statusLine_;
    HeaderFields headers_;
    std::string body_;
    std::string responseProxy_;
    std::optional<AppliedProxyCredentials> proxyCredentials_;
};

}  // namespace platform::cfnetwork
