/*
 * Parses URL text in one forward pass. Any whitespace or control byte refuses the text, and a
 * leading scheme is read and lower-cased. Only when a scheme and "//" follow are the authority
 * cut, the user information dropped, and host and port split and checked. A failure there refuses
 * the text, while a text without an authority still gives a URL holding its text and scheme.
 */
#include "platform/foundation/URL.h"

#include <cctype>

namespace platform {

namespace {

bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

bool isSchemeChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Unreserved, percent-encoded and sub-delimiter characters of a registered host name.
bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~' ||
           c == '%' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

bool isIPv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.'; }

// 1 to 65535, in decimal digits only.
std::optional<uint16_t> parsePort(std::string_view text) {
    // Refusing more than five characters before summing keeps the value below 100000, so it cannot
    // overflow.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes at or below space and DEL refuse the whole text; bytes above 0x7f pass.
        if (u <= 0x20 || u == 0x7f) {
            return std::nullopt;
        }
    }
    URL url;
    url.text_ = std::string(text);

    std::string_view rest = text;
    size_t colon = rest.find(':');
    // A scheme needs a letter first and a non-empty run before ':'. Otherwise the text has no
    // scheme, e.g. "1a:b" or ":x", and rest keeps the colon.
    if (colon != std::string_view::npos && colon > 0 && isSchemeStart(rest[0])) {
        bool scheme = true;
        for (size_t i = 1; i < colon; ++i) {
            scheme = scheme && isSchemeChar(rest[i]);
        }
        if (scheme) {
            for (size_t i = 0; i < colon; ++i) {
                url.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))));
            }
            rest.remove_prefix(colon + 1);
        }
    }
    // Text without a scheme or without "//", such as "mailto:a@b", is still a URL, only without a
    // host.
    if (url.scheme_.empty() || rest.substr(0, 2) != "//") {
        return url;
    }
    rest.remove_prefix(2);
    // The authority ends at the first '/', '?' or '#'; when there is none it runs to the end.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // "file:///path": an empty authority, no host.
    if (authority.empty()) {
        return url;
    }
    // rfind takes the last '@', so user information holding '@' is dropped whole: "a@b@host" keeps
    // "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    std::string_view host;
    std::string_view portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        // close - 1 leaves out both brackets: "[::1]:8080" gives host "::1" and port text "8080".
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            // Anything other than ':' right after ']' refuses the URL.
            if (after[0] != ':') {
                return std::nullopt;
            }
            hasPort = true;
            portText = after.substr(1);
        }
        if (host.empty()) {
            return std::nullopt;
        }
        for (char c : host) {
            if (!isIPv6Char(c)) {
                return std::nullopt;
            }
        }
    } else {
        // The last ':' starts the port: "host:80" gives "host" and "80". Without a colon,
        // substr(0, npos) keeps the whole authority as host.
        size_t portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string_view::npos) {
            hasPort = true;
            portText = authority.substr(portColon + 1);
        }
        for (char c : host) {
            if (!isHostChar(c)) {
                return std::nullopt;
            }
        }
    }
    // "http://:80" and "http://user@" name no host; the platform gives no URL for them.
    if (host.empty()) {
        return std::nullopt;
    }
    // An empty port ("host:") is allowed and means none.
    if (hasPort && !portText.empty()) {
        // Zero, anything above 65535, or a non-digit in the port refuses the URL.
        url.port_ = parsePort(portText);
        if (!url.port_) {
            return std::nullopt;
        }
    }
    url.host_ = std::string(host);
    return url;
}

std::optional<uint16_t> URL::portOrSchemeDefault() const {
    if (port_) {
        return port_;
    }
    if (scheme_ == "http") {
        return 80;
    }
    if (scheme_ == "https") {
        return 443;
    }
    if (scheme_ == "ftp") {
        return 21;
    }
    return std::nullopt;
}

}  // namespace platform
