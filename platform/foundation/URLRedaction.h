#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// What of a text may appear in a log line or an error text. A URL's query or fragment may carry an
// access token or a signature, and a user name with its password is a credential, so all three are
// cut; a server's answer may echo the credentials it was sent (S3's canonical request, a JSON copy
// of the request's headers, Azure's MAC), so their values are hidden. The engine and the
// platform's error translations use this one stripper, with one table of those shapes, so a log
// line and an error text show the same.
//
// Threads: any; no state is kept.
class URLRedaction {
public:
    URLRedaction() = delete;

    // The URL without its query, its fragment and its user information ("user@" or
    // "user:password@" before the host). Works on any text: everything from the first "?" or "#"
    // is dropped even when the text is no URL, and user information is recognised only after a
    // scheme and its slashes (for http and https also one slash, three or none, as libcurl reads
    // them), so text without a scheme keeps any "@" it has. A password holding "/", "?" or "#" goes
    // too: a ":" before the query that is not the port's, followed by an "@", starts user
    // information that runs to that "@".
    static std::string urlWithoutQuery(const std::string& url);

    // `text` in one pass: every URL in it ("scheme://...", and http or https with fewer slashes)
    // cut as urlWithoutQuery cuts it, and the value of every credential of the table replaced by
    // "[hidden]" (the name stays): an Authorization, Proxy-Authorization, Cookie or
    // x-amz-security-token header line or JSON member (a blank may stand before the colon), a
    // signature, credential, x-amz-security-token or SAS "sig" parameter (its "=" percent-encoded
    // or not), a SignatureProvided, x-amz-security-token or Token-<n> element, and the MAC in
    // Azure's "The MAC signature found in the HTTP request '...'". The rest of the text, and a "?"
    // outside a URL, are kept. A URL ends at white space, a quote or an angle bracket.
    static std::string withoutSecrets(std::string_view text);
    // As withoutSecrets; `looks` is set to how often a character of `text` was read.
    static std::string withoutSecretsForTest(std::string_view text, size_t& looks);
};

}  // namespace platform
