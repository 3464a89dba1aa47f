#include "platform/foundation/URLRedaction.h"

#include <algorithm>
#include <optional>

namespace platform {

namespace {

constexpr std::string_view kHidden = "[hidden]";

// What follows a credential's name in the texts servers echo it in.
enum Form : unsigned {
    // Blanks, ":" and the value to the line's end: a header line. A quoted name or value (a JSON
    // member) keeps its quotes, and its value ends at its closing quote.
    kField = 1,
    // "=" or its escape "%3D", and the value to the parameter's end: a query or form parameter.
    kParameter = 2,
    // The name is an XML element's ("<name>"), the value its text.
    kElement = 4,
    // The name is a phrase that opens a quote; the value runs to its close.
    kQuotedPhrase = 8,
};

struct Shape {
    std::string_view name;  // lower case; compared without regard to case
    unsigned forms;
    // The name must not follow a letter or digit, unless they end a percent escape ("%26sig=").
    bool wholeWord;
    // An element name followed by a number ("Token-0").
    bool numbered;
};

// The one table of the credentials servers echo, for every log line and error text.
constexpr Shape kShapes[] = {
    {"authorization", kField, false, false},  // Proxy-Authorization too
    {"cookie", kField, false, false},         // Set-Cookie too
    {"x-amz-security-token", kField | kParameter | kElement, false, false},
    {"signature", kParameter, false, false},   // X-Amz-Signature and an Authorization's Signature too
    {"credential", kParameter, false, false},  // X-Amz-Credential too
    {"sig", kParameter, true, false},          // a SAS signature
    {"signatureprovided", kElement, false, false},
    // S3's refused session token.
    {"token-", kElement, false, true},
    // Azure's account-key MAC.
    {"the mac signature found in the http request '", kQuotedPhrase, false, false},
};

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool endsUrl(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '\0';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isAlphanumeric(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\r' || c == '\n'; }
bool endsAuthority(char c) { return c == '/' || c == '?' || c == '#'; }
bool endsPath(char c) { return c == '?' || c == '#'; }
char lowered(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One pass over a text. Every character is read through at(), which counts the reads. A match
// never sends the scan back: each character is read by the few table entries whose name could
// cover it, and once more by the URL or value it belongs to, however many matches the text holds.
class RedactionScan {
public:
    explicit RedactionScan(std::string_view text) : text_(text), size_(text.size()) {}

    std::string withoutSecrets() {
        std::string out;
        out.reserve(size_);
        size_t copied = 0;
        size_t i = 0;
        while (i < size_) {
            if (const std::optional<Span> value = credentialAt(i)) {
                out.append(text_.substr(copied, value->begin - copied));
                out.append(kHidden);
                copied = i = value->end;
            } else if (const std::optional<Span> url = urlAt(i)) {
                out.append(text_.substr(copied, i - copied));
                out.append(cutUrl(i, url->begin, url->end));
                copied = i = url->end;
            } else {
                ++i;
            }
        }
        out.append(text_.substr(copied));
        return out;
    }

    // The whole text read as one URL.
    std::string urlWithoutQuery() {
        if (const std::optional<size_t> authority = authorityStart(0)) return cutUrl(0, *authority, size_);
        size_t cut = 0;
        while (cut < size_ && !endsPath(at(cut))) ++cut;
        return std::string(text_.substr(0, cut));
    }

    size_t looks() const { return looks_; }

private:
    // A value to hide, or a URL's authority and end; the scan goes on at `end`.
    struct Span {
        size_t begin;
        size_t end;
    };

    char at(size_t i) {
        ++looks_;
        return text_[i];
    }

    bool matchesAt(size_t i, std::string_view name) {
        if (size_ - i < name.size()) return false;
        for (size_t k = 0; k < name.size(); ++k) {
            if (lowered(at(i + k)) != name[k]) return false;
        }
        return true;
    }

    bool followsWord(size_t i) {
        if (i == 0 || !isAlphanumeric(at(i - 1))) return false;
        return !(i >= 3 && at(i - 3) == '%' && isHexDigit(at(i - 2)) && isHexDigit(at(i - 1)));
    }

    std::optional<Span> credentialAt(size_t i) {
        const char first = lowered(at(i));
        for (const Shape& shape : kShapes) {
            if (first == '<' && (shape.forms & kElement) != 0) {
                if (const std::optional<Span> value = elementValue(shape, i + 1)) return value;
            } else if (first == shape.name[0] && (shape.forms & ~kElement) != 0) {
                if (shape.wholeWord && followsWord(i)) continue;
                if (!matchesAt(i + 1, shape.name.substr(1))) continue;
                if (const std::optional<Span> value = valueAfterName(shape, i + shape.name.size())) return value;
            }
        }
        return std::nullopt;
    }

    std::optional<Span> elementValue(const Shape& shape, size_t i) {
        if (!matchesAt(i, shape.name)) return std::nullopt;
        size_t close = i + shape.name.size();
        if (shape.numbered) {
            const size_t number = close;
            while (close < size_ && isDigit(at(close))) ++close;
            if (close == number) return std::nullopt;
        }
        if (close >= size_ || at(close) != '>') return std::nullopt;
        size_t end = close + 1;
        while (end < size_ && at(end) != '<') ++end;
        return Span{close + 1, end};
    }

    std::optional<Span> valueAfterName(const Shape& shape, size_t i) {
        if ((shape.forms & kQuotedPhrase) != 0) {
            size_t end = i;
            while (end < size_ && at(end) != '\'') ++end;
            return Span{i, end};
        }
        if ((shape.forms & kParameter) != 0) {
            std::optional<size_t> value;
            if (i < size_ && at(i) == '=') {
                value = i + 1;
            } else if (size_ - i >= 3 && at(i) == '%' && at(i + 1) == '3' && lowered(at(i + 2)) == 'd') {
                value = i + 3;
            }
            if (value) {
                size_t end = *value;
                while (end < size_ && !endsParameter(end)) ++end;
                return Span{*value, end};
            }
        }
        if ((shape.forms & kField) != 0) {
            size_t colon = i;
            if (colon < size_ && at(colon) == '"') ++colon;
            while (colon < size_ && isBlank(at(colon))) ++colon;
            if (colon < size_ && at(colon) == ':') return fieldValue(colon + 1);
        }
        return std::nullopt;
    }

    // A header line's value runs to the line's end (or the markup it stands in); a quoted one (a
    // JSON member's) to its closing quote, escaped quotes included.
    Span fieldValue(size_t i) {
        size_t quote = i;
        while (quote < size_ && isBlank(at(quote))) ++quote;
        if (quote < size_ && at(quote) == '"') {
            size_t end = quote + 1;
            while (end < size_) {
                const char c = at(end);
                if (c == '"' || isLineEnd(c)) break;
                end += c == '\\' && end + 1 < size_ ? 2 : 1;
            }
            return Span{quote + 1, std::min(end, size_)};
        }
        size_t end = i;
        while (end < size_) {
            const char c = at(end);
            if (isLineEnd(c) || c == '<') break;
            ++end;
        }
        return Span{i, end};
    }

    bool endsParameter(size_t i) {
        const char c = at(i);
        switch (c) {
            case '&':
            case ',':
            case '\r':
            case '\n':
            case '\t':
            case ' ':
            case '<':
            case '>':
            case '"':
            case '\'':
                return true;
            case '%':
                return size_ - i >= 3 && at(i + 1) == '2' && at(i + 2) == '6';
            default:
                return false;
        }
    }

    // Where the authority of a URL that starts at `i` begins: after "scheme://", or for http and
    // https after "scheme:" and up to three slashes, as libcurl reads them. Nothing when no URL
    // starts there or nothing follows its prefix.
    std::optional<size_t> authorityStart(size_t i) {
        size_t colon = i;
        while (colon < size_ && isSchemeCharacter(at(colon))) ++colon;
        if (colon == i || colon >= size_ || at(colon) != ':') return std::nullopt;
        const size_t length = colon - i;
        const bool web = (length == 4 || length == 5) && matchesAt(i, std::string_view("https").substr(0, length));
        size_t authority = colon + 1;
        if (web) {
            while (authority < size_ && authority - colon <= 3 && at(authority) == '/') ++authority;
        } else if (size_ - authority >= 2 && at(authority) == '/' && at(authority + 1) == '/') {
            authority += 2;
        } else {
            return std::nullopt;
        }
        if (authority >= size_ || endsUrl(at(authority))) return std::nullopt;
        return authority;
    }

    // A URL that starts at `i` (a scheme that follows no scheme character), with its authority
    // and its end.
    std::optional<Span> urlAt(size_t i) {
        if (!isSchemeCharacter(at(i)) || (i > 0 && isSchemeCharacter(at(i - 1)))) return std::nullopt;
        const std::optional<size_t> authority = authorityStart(i);
        if (!authority) return std::nullopt;
        size_t end = *authority;
        while (end < size_ && !endsUrl(at(end))) ++end;
        return Span{*authority, end};
    }

    // A ":" in [from, query) that is not the port's: the port's stands in the authority (which
    // ends at `authorityEnd`), after an IPv6 literal, and only digits follow it there.
    std::optional<size_t> passwordColon(size_t from, size_t authorityEnd, size_t query) {
        size_t i = from;
        if (i < authorityEnd && at(i) == '[') {
            while (i < authorityEnd && at(i) != ']') ++i;
        }
        for (; i < query; ++i) {
            if (at(i) != ':') continue;
            if (i < authorityEnd) {
                size_t digits = i + 1;
                while (digits < authorityEnd && isDigit(at(digits))) ++digits;
                if (digits == authorityEnd && digits > i + 1) {
                    i = digits - 1;
                    continue;
                }
            }
            return i;
        }
        return std::nullopt;
    }

    // The URL in [begin, end) whose authority starts at `authority`, without its user
    // information, query and fragment.
    std::string cutUrl(size_t begin, size_t authority, size_t end) {
        size_t authorityEnd = authority;
        while (authorityEnd < end && !endsAuthority(at(authorityEnd))) ++authorityEnd;
        size_t query = authorityEnd;
        while (query < end && !endsPath(at(query))) ++query;
        size_t host = authority;
        for (size_t i = authority; i < authorityEnd; ++i) {
            if (at(i) == '@') host = i + 1;
        }
        if (host == authority) {
            // A password that holds "/", "?" or "#" ends the authority early, as a parser sees it;
            // its user information still runs to the "@" after it.
            if (const std::optional<size_t> colon = passwordColon(authority, authorityEnd, query)) {
                size_t sign = *colon + 1;
                while (sign < end && at(sign) != '@') ++sign;
                if (sign < end) {
                    host = sign + 1;
                    for (size_t i = host; i < end; ++i) {
                        const char c = at(i);
                        if (endsAuthority(c)) break;
                        if (c == '@') host = i + 1;
                    }
                }
            }
        }
        size_t cut = host;
        while (cut < end && !endsPath(at(cut))) ++cut;
        std::string out(text_.substr(begin, authority - begin));
        out.append(text_.substr(host, cut - host));
        return out;
    }

    const std::string_view text_;
    const size_t size_;
    size_t looks_ = 0;
};

}  // namespace

std::string URLRedaction::urlWithoutQuery(const std::string& url) { return RedactionScan(url).urlWithoutQuery(); }

std::string URLRedaction::withoutSecrets(std::string_view text) { return RedactionScan(text).withoutSecrets(); }

std::string URLRedaction::withoutSecretsForTest(std::string_view text, size_t& looks) {
    RedactionScan scan(text);
    std::string out = scan.withoutSecrets();
    looks = scan.looks();
    return out;
}

}  // namespace platform
