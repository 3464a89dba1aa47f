#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cfnetwork/HttpMessage.h"
#include "platform/urlsession/InputStream.h"

namespace platform::urlsession {

// What a task asks for: the URL, the method, the header fields, and the body, whole or as a
// stream. A value; the session copies it into the task.
class URLRequest {
public:
    using HeaderFields = cfnetwork::HttpMessage::HeaderFields;

    static URLRequest requestWithURL(std::string url);

    const std::string& url() const { return url_; }
    void setURL(std::string url) { url_ = std::move(url); }
    const std::string& httpMethod() const { return httpMethod_; }
    void setHTTPMethod(std::string method) { httpMethod_ = std::move(method); }
    // Recorded only: a session keeps no cookies.
    bool httpShouldHandleCookies() const { return httpShouldHandleCookies_; }
    void setHTTPShouldHandleCookies(bool value) { httpShouldHandleCookies_ = value; }
    // Seconds without data before the task fails; 0 leaves it to the session's configuration.
    double timeoutInterval() const { return timeoutInterval_; }
    void setTimeoutInterval(double seconds) { timeoutInterval_ = seconds; }

    // Sets a header field, replacing an earlier value of that name (compared without regard to
    // case, the first spelling kept). A name or value that would let the text write header lines
    // of its own (CR, LF, NUL; a name with blanks, ":" or controls) is refused: false.
    bool setValue(const std::string& value, const std::string& field);
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    const HeaderFields& allHTTPHeaderFields() const { return headers_; }

    const std::string& httpBody() const { return httpBody_; }
    void setHTTPBody(std::string body) { httpBody_ = std::move(body); }
    // Moves the body out (the request keeps an empty one).
    std::string takeHTTPBody() { return std::move(httpBody_); }
    const std::shared_ptr<InputStream>& httpBodyStream() const { return httpBodyStream_; }
    void setHTTPBodyStream(std::shared_ptr<InputStream> stream) { httpBodyStream_ = std::move(stream); }

private:
    std::string url_;
    std::string httpMethod_ = "GET";
    bool httpShouldHandleCookies_ = true;
    double timeoutInterval_ = 0;
    HeaderFields headers_;
    std::string httpBody_;
    std::shared_ptr<InputStream> httpBodyStream_;
};

}  // namespace platform::urlsession
