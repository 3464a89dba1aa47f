#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk_http.h"

namespace vesk {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Sorts the pairs by name, then by value, comparing bytes (a name that is a prefix of another
// comes first), so that the order never depends on the input's.
void sort(HeaderPairs& pairs);

// The texts format(name, value) of the pairs in order, with `separator` between two of them
// (never in front of the first non-empty text).
std::string join(const HeaderPairs& pairs, const std::string& separator,
                 const std::function<std::string(const std::string&, const std::string&)>& format);

// Signs one request with AWS Signature Version 4 ("AWS4-HMAC-SHA256") the way the store checks
// it: the canonical request is rebuilt from the URL, the verb, the headers and the payload hash,
// hashed into the string to sign, and signed with a key derived from the secret key, the day,
// the region and the service.
//
// What the request must carry: every header given here exactly as given (the signer only reads
// them), plus the headers the signer adds (getHeadersToBeAdded): "host" (the URL's host, with the
// port when it is not the scheme's default) unless a Host header was given, the payload hash
// "x-amz-content-sha256" unless given or left out, and "x-amz-date" unless given. A given
// "x-amz-date" of the form YYYYMMDDTHHMMSSZ is also the time that is signed, and a given
// "x-amz-content-sha256" the payload hash, since the store reads both from the request.
//
// Canonical forms: the path is percent-decoded once and encoded again segment by segment
// (letters, digits and "-._~" stay); the query's names and values are decoded ("+" is a blank)
// and encoded the same way, then sorted by name and value; header names are lower-cased, values
// trimmed with inner runs of white space folded to one blank, and the values of equal names
// joined with "," in the given order.
//
// Nothing here logs: the canonical request and the signature are secrets' neighbours.
//
// Threads: a signer is a short-lived local object of one thread; signers share nothing.
class AwsV4Signer {
public:
    // Whether the payload hash travels as the header "x-amz-content-sha256" (S3 requires it; the
    // other services accept requests without it).
    enum class ContentHashHeader { Signed, Omitted };

    // `time` in seconds since 1970; `payload` the body to hash, none for "UNSIGNED-PAYLOAD".
    AwsV4Signer(std::string secretKey, long time, std::string region, const std::string& url, vesk_http_verb verb,
                std::string service, const HeaderPairs& headers, std::optional<const std::string> payload);
    AwsV4Signer(std::string secretKey, long time, std::string region, const std::string& url, vesk_http_verb verb,
                std::string service, const HeaderPairs& headers, std::optional<const std::string> payload,
                ContentHashHeader contentHashHeader);

    // The query's (name, value) pairs in their order, decoded; pieces without a name are left out.
    HeaderPairs getQueryParameters() const;
    std::string getCanonicalUri() const;
    std::string getCanonicalQueryString() const;
    std::string getCanonicalHeaders() const;
    std::string getSignedHeaders() const;
    std::string getHashedPayload() const;
    std::string getCanonicalRequest() const;
    std::string getScopeString() const;
    std::string getStringToSign() const;
    // 32 bytes.
    std::vector<uint8_t> getSigningKey() const;
    // 64 lower-case hex digits.
    std::string getFinalSignature() const;
    // The Authorization value: "AWS4-HMAC-SHA256 Credential=<key>/<scope>,SignedHeaders=...,Signature=...".
    std::string getAuthHeader(const std::string& accessKey) const;
    // Appends ("Authorization", getAuthHeader(accessKey)) to the headers the signer added and
    // returns them; each call appends one more.
    HeaderPairs getHeadersToBeAdded(const std::string& accessKey);
    // Adds (name, value) to the signed headers and to those the request must add, unless
    // `headers` already has the name (compared without regard to case).
    void addHeaderIfNotPresent(const HeaderPairs& headers, const std::string& name, const std::string& value);

private:
    std::string secretKey_;
    std::string timeStamp_;
    std::string date_;
    std::string region_;
    std::string host_;
    std::string path_;
    std::string query_;
    vesk_http_verb verb_;
    std::string service_;
    HeaderPairs canonicalHeaders_;
    HeaderPairs headersToAdd_;
    std::optional<std::string> payload_;
    // The value of a given "x-amz-content-sha256": the store takes the payload hash from it.
    std::optional<std::string> givenPayloadHash_;
};

}  // namespace vesk
