/*
 * Builds an AWS Signature Version 4 for one request. The constructor does the work that has state:
 * it parses the URL, fixes the time stamp and day, and takes "x-amz-date" and
 * "x-amz-content-sha256" from the given headers. It adds any missing "host", payload-hash and date
 * headers, then lower-cases, merges and sorts the canonical headers. The const getters only
 * compose that state: the canonical request is hashed into the string to sign, which is signed
 * with a key chained from the secret, day, region and service. getHeadersToBeAdded is the last
 * call; it appends "Authorization" to the headers the signer added.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"

#include <algorithm>
#include <cstring>

#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kUnsignedPayload = "UNSIGNED-PAYLOAD";
constexpr const char* kHostHeader = "host";
constexpr const char* kContentSha256Header = "x-amz-content-sha256";
constexpr const char* kDateHeader = "x-amz-date";

// Names are compared and lowered byte by byte in ASCII: no locale may change a header's name.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string asciiLowerCopy(const std::string& text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), asciiLower);
    return lowered;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trimmed, with every inner run of white space (folded lines included) turned into one blank.
std::string canonicalValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    bool pendingBlank = false;
    for (char c : value) {
        if (isSpace(c)) {
            // A blank is only pending after some text was kept, and it is only written in front of
            // the next kept character. So leading and trailing white space vanish, and "  a \t\n b
            // " becomes "a b".
            pendingBlank = !out.empty();
            continue;
        }
        if (pendingBlank) {
            out.push_back(' ');
            pendingBlank = false;
        }
        out.push_back(c);
    }
    return out;
}

// Query text as a form decodes it: "+" is a blank, "%XX" a byte.
std::string decodeQueryText(std::string text) {
    // The "+" signs are replaced before percent-decoding, so an encoded "%2B" still decodes to a
    // literal plus and not to a blank.
    std::replace(text.begin(), text.end(), '+', ' ');
    return VESKUtils::percentDecode(text);
}

// A time stamp "YYYYMMDDTHHMMSSZ" as the request gives it in "x-amz-date".
bool isTimeStamp(const std::string& text) {
    if (text.size() != 16 || text[8] != 'T' || text[15] != 'Z') {
        return false;
    }
    // Position 8 ('T') is skipped and position 15 ('Z') was checked above, so only the other 14
    // positions must be digits.
    for (size_t i = 0; i < 15; ++i) {
        if (i != 8 && (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    return true;
}

std::string hmacText(const std::vector<uint8_t>& key, const std::string& message) {
    const std::vector<uint8_t> digest = VESKUtils::hmac256_impl(VESKUtils::Bytes(key), VESKUtils::Bytes(message), true);
    // The raw digest bytes are carried in a string so that getSigningKey can feed each step's
    // output back in as the next step's key.
    return std::string(digest.begin(), digest.end());
}

}  // namespace

void sort(HeaderPairs& pairs) { std::sort(pairs.begin(), pairs.end()); }

std::string join(const HeaderPairs& pairs, const std::string& separator,
                 const std::function<std::string(const std::string&, const std::string&)>& format) {
    std::string joined;
    for (const auto& [name, value] : pairs) {
        if (!joined.empty()) {
            joined += separator;
        }
        joined += format(name, value);
    }
    return joined;
}

// This delegates with ContentHashHeader::Signed, so S3-style requests always carry the payload
// hash header unless the caller gave one.
AwsV4Signer::AwsV4Signer(std::string secretKey, long time, std::string region, const std::string& url,
                         vesk_http_verb verb, std::string service, const HeaderPairs& headers,
                         std::optional<const std::string> payload)
    : AwsV4Signer(std::move(secretKey), time, std::move(region), url, verb, std::move(service), headers,
                  std::move(payload), ContentHashHeader::Signed) {}

AwsV4Signer::AwsV4Signer(std::string secretKey, long time, std::string region, const std::string& url,
                         vesk_http_verb verb, std::string service, const HeaderPairs& headers,
                         std::optional<const std::string> payload, ContentHashHeader contentHashHeader)
    : secretKey_(std::move(secretKey)),
      region_(std::move(region)),
      verb_(verb),
      service_(std::move(service)),
      payload_(payload) {
    std::string parsedHost;
    VESKUtils::parse(url, parsedHost, path_, query_);
    // A URL without an authority ("scheme:text") has a path that is not absolute; the canonical
    // URI always is.
    if (path_.empty() || path_.front() != '/') {
        // For example, a URL parsed to the path "a/b" is signed as "/a/b", and an empty path is
        // signed as "/".
        path_.insert(0, "/");
    }
    // The host is signed as the Host header names it, with the port, as the request sends it.
    if (!VESKUtils::getHostHeaderFromURL(url, host_)) {
        // When the host cannot be derived, the value is left empty, and "host" is still added with
        // that empty value unless the caller gave a Host header.
        host_.clear();
    }
    date_ = VESKUtils::getDateFromFormatString(static_cast<time_t>(time), "%Y%m%d");
    timeStamp_ = VESKUtils::getDateFromFormatString(static_cast<time_t>(time), "%Y%m%dT%H%M%SZ");
    for (const auto& [name, value] : headers) {
        // A request that names its own time, or its own payload hash, is verified against them.
        if (VeskHttpUtils::isHttpHeader(name, kDateHeader) && isTimeStamp(canonicalValue(value))) {
            timeStamp_ = canonicalValue(value);
            date_ = timeStamp_.substr(0, 8);
        }
        if (VeskHttpUtils::isHttpHeader(name, kContentSha256Header)) {
            // Any value is taken as given, and the last occurrence wins. getHashedPayload then
            // prefers it over hashing payload_.
            givenPayloadHash_ = canonicalValue(value);
        }
    }

    // These three are lower-case names appended to canonicalHeaders_ before the given headers are
    // merged in. They are added only when `headers` lacks the name, so the merge below never meets
    // them twice. With Omitted, the hash still ends the canonical request but is not a header.
    addHeaderIfNotPresent(headers, kHostHeader, host_);
    if (contentHashHeader == ContentHashHeader::Signed) {
        addHeaderIfNotPresent(headers, kContentSha256Header, getHashedPayload());
    }
    addHeaderIfNotPresent(headers, kDateHeader, timeStamp_);

    for (const auto& [name, value] : headers) {
        const std::string lowered = asciiLowerCopy(name);
        const std::string canonical = canonicalValue(value);
        // Names are merged only after lower-casing, so ("X-A","1") followed by ("x-a"," 2 ")
        // becomes one pair ("x-a","1,2") in the given order.
        auto same = std::find_if(canonicalHeaders_.begin(), canonicalHeaders_.end(),
                                 [&](const auto& pair) { return pair.first == lowered; });
        if (same != canonicalHeaders_.end()) {
            same->second += "," + canonical;
        } else {
            canonicalHeaders_.emplace_back(lowered, canonical);
        }
    }
    // After the merge every name is unique, so this orders purely by name. Both the canonical
    // header block and the signed-header list rely on that one order.
    sort(canonicalHeaders_);
}

void AwsV4Signer::addHeaderIfNotPresent(const HeaderPairs& headers, const std::string& name, const std::string& value) {
    // The name is compared without regard to case only against the caller's headers, not against
    // the ones the signer has already added.
    const bool present = std::any_of(headers.begin(), headers.end(),
                                     [&](const auto& pair) { return VeskHttpUtils::isHttpHeader(pair.first, name); });
    if (present) {
        return;
    }
    canonicalHeaders_.emplace_back(name, value);
    headersToAdd_.emplace_back(name, value);
}

HeaderPairs AwsV4Signer::getQueryParameters() const {
    HeaderPairs parameters;
    size_t start = 0;
    // Using "<=" lets the text after the last "&" be read as one more piece. For example, "a=1&&b"
    // gives ("a","1") and ("b",""), with the empty middle piece skipped; an empty query yields no
    // pairs.
    while (start <= query_.size()) {
        size_t end = query_.find('&', start);
        if (end == std::string::npos) {
            end = query_.size();
        }
        const std::string piece = query_.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        // Only the first "=" separates: a value may hold more of them (base64 padding).
        const size_t equals = piece.find('=');
        std::string name = decodeQueryText(piece.substr(0, equals));
        std::string value = equals == std::string::npos ? std::string() : decodeQueryText(piece.substr(equals + 1));
        // A piece such as "=v" has an empty name and is dropped, while "k" alone keeps the name
        // with an empty value.
        if (name.empty()) {
            continue;
        }
        parameters.emplace_back(std::move(name), std::move(value));
    }
    return parameters;
}

std::string AwsV4Signer::getCanonicalUri() const {
    // The encoder leaves only letters, digits and "-._~" as they are, so a "/" comes out as "%2F"
    // and is turned back here so that segments stay separate. A "%" in the path becomes "%25", so
    // "%2F" can only come from a slash.
    std::string encoded = VESKUtils::uriEncode(path_);
    std::string uri;
    uri.reserve(encoded.size());
    for (size_t i = 0; i < encoded.size(); ++i) {
        if (encoded.compare(i, 3, "%2F") == 0) {
            uri.push_back('/');
            i += 2;
        } else {
            uri.push_back(encoded[i]);
        }
    }
    return uri;
}

std::string AwsV4Signer::getCanonicalQueryString() const {
    HeaderPairs encoded;
    // The pairs are sorted after encoding, since the canonical order is that of the encoded text.
    // For example, "b=2&a=1" becomes "a=1&b=2".
    for (const auto& [name, value] : getQueryParameters()) {
        encoded.emplace_back(VESKUtils::uriEncode(name), VESKUtils::uriEncode(value));
    }
    sort(encoded);
    return join(encoded, "&", [](const std::string& name, const std::string& value) { return name + "=" + value; });
}

std::string AwsV4Signer::getCanonicalHeaders() const {
    // Each line ends in "\n", and getCanonicalRequest adds one more, which leaves the empty line
    // that separates the headers from the signed-header list.
    return join(canonicalHeaders_, "",
                [](const std::string& name, const std::string& value) { return name + ":" + value + "\n"; });
}

std::string AwsV4Signer::getSignedHeaders() const {
    // For example, this gives "content-type;host;x-amz-content-sha256;x-amz-date", in the same
    // sorted order as the canonical headers.
    return join(canonicalHeaders_, ";", [](const std::string& name, const std::string&) { return name; });
}

std::string AwsV4Signer::getHashedPayload() const {
    // A hash named in the request wins even when a payload was given, because the store checks
    // against the header it receives.
    if (givenPayloadHash_) {
        return *givenPayloadHash_;
    }
    return payload_ ? VESKUtils::sha256(*payload_) : std::string(kUnsignedPayload);
}

std::string AwsV4Signer::getCanonicalRequest() const {
    // The six parts are the verb, URI, query, headers block, signed names and payload hash,
    // separated by newlines in this fixed order.
    return VeskHttpUtils::getHttpVerb(verb_) + "\n" + getCanonicalUri() + "\n" + getCanonicalQueryString() + "\n" +
           getCanonicalHeaders() + "\n" + getSignedHeaders() + "\n" + getHashedPayload();
}

std::string AwsV4Signer::getScopeString() const { return date_ + "/" + region_ + "/" + service_ + "/aws4_request"; }

std::string AwsV4Signer::getStringToSign() const {
    // The time stamp here and the day in the scope both come from the constructor, so a given
    // "x-amz-date" governs both.
    return std::string(kAlgorithm) + "\n" + timeStamp_ + "\n" + getScopeString() + "\n" +
           VESKUtils::sha256(getCanonicalRequest());
}

std::vector<uint8_t> AwsV4Signer::getSigningKey() const {
    // The key is HMAC("AWS4"+secret, day), then chained through HMAC with the region, the service
    // and "aws4_request", each result keying the next step.
    const std::string first = "AWS4" + secretKey_;
    std::string key = hmacText(std::vector<uint8_t>(first.begin(), first.end()), date_);
    for (const std::string& step : {region_, service_, std::string("aws4_request")}) {
        key = hmacText(std::vector<uint8_t>(key.begin(), key.end()), step);
    }
    return std::vector<uint8_t>(key.begin(), key.end());
}

std::string AwsV4Signer::getFinalSignature() const {
    // The signing key signs the string to sign, and the result is rendered as hex for the
    // Authorization value.
    return VESKUtils::hexStr(VESKUtils::hmac256_impl(VESKUtils::Bytes(getSigningKey()),
                                                     VESKUtils::Bytes(getStringToSign()), true));
}

std::string AwsV4Signer::getAuthHeader(const std::string& accessKey) const {
    return std::string(kAlgorithm) + " Credential=" + accessKey + "/" + getScopeString() +
           ",SignedHeaders=" + getSignedHeaders() + ",Signature=" + getFinalSignature();
}

HeaderPairs AwsV4Signer::getHeadersToBeAdded(const std::string& accessKey) {
    // This appends to the member list, so a second call returns two Authorization pairs.
    headersToAdd_.emplace_back(vesk_http::AUTHORIZATION_HEADER, getAuthHeader(accessKey));
    return headersToAdd_;
}

}  // namespace vesk
