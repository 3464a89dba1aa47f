#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A URL read from text, split into the parts the application asks for: scheme, host and port.
//
// The text is read as RFC 3986 says ("scheme://userinfo@host:port/path?query#fragment"): the scheme
// is lower-cased, the host is kept as written (an IPv6 literal without its brackets), the user
// information is dropped. A text without a scheme, without "//" or with an empty authority
// ("file:///tmp") has no host. Text that is no URL at all (spaces or control characters, a
// malformed host, an authority with a port or user but no host, a port that is not 1 to 65535)
// gives nothing, as the platform's URL-from-string call gives nil.
//
// An immutable value; any thread.
class URL {
public:
    static std::optional<URL> URLWithString(std::string_view text);

    const std::string& absoluteString() const { return text_; }
    const std::string& scheme() const { return scheme_; }
    // Empty when the URL has none.
    const std::string& host() const { return host_; }
    // The port the URL names, if it names one.
    std::optional<uint16_t> port() const { return port_; }
    // The port, or the scheme's well-known one (http 80, https 443, ftp 21); nothing for another
    // scheme without a port.
    std::optional<uint16_t> portOrSchemeDefault() const;

private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<uint16_t> port_;
};

}  // namespace platform
