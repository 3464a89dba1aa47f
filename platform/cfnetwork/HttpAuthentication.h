#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::cfnetwork {

class HttpMessage;

// The authentication a 401 or 407 response asks for: the scheme chosen among the response's
// challenges and, for a 407, the proxy that sent it. Applied to the next request with a user name
// and password (HttpMessage::applyCredentials); the stream then answers the challenge through
// libcurl, which computes the Basic, Digest or NTLM answer itself (Digest and NTLM take an extra
// round trip inside the exchange) or uses the system's Kerberos tickets for Negotiate.
//
// The schemes offered are those libcurl was built with; the strongest one the response offers is
// chosen: Negotiate, then NTLM, then Digest, then Basic.
//
// An immutable value; any thread.
class HttpAuthentication {
public:
    // Entries of the credential dictionary.
    static constexpr const char* kUsername = "kCFHTTPAuthenticationUsername";
    static constexpr const char* kPassword = "kCFHTTPAuthenticationPassword";
    // Scheme names, as the challenges spell them.
    static constexpr const char* kSchemeBasic = "Basic";
    static constexpr const char* kSchemeDigest = "Digest";
    static constexpr const char* kSchemeNTLM = "NTLM";
    static constexpr const char* kSchemeNegotiate = "Negotiate";

    // The authentication for a 401 ("WWW-Authenticate") or 407 ("Proxy-Authenticate") response;
    // nullptr when the response offers no scheme this stack can answer, or when a 407 did not
    // come through a proxy (an origin server asking for proxy credentials gets none).
    static std::shared_ptr<HttpAuthentication> createFromResponse(const HttpMessage& response);

    // The scheme names a challenge header offers, in the order offered (parameters and quoted
    // text skipped).
    static std::vector<std::string> schemesOffered(std::string_view challenge);
    // Whether libcurl can answer the scheme.
    static bool isSchemeSupported(std::string_view scheme);

    const std::string& scheme() const { return scheme_; }
    bool forProxy() const { return forProxy_; }
    // "host:port" of the proxy that asked; empty for a 401.
    const std::string& proxy() const { return proxy_; }
    // Negotiate works with the system's tickets; every other scheme needs a user and password.
    bool requiresUserNameAndPassword() const;

private:
    HttpAuthentication(std::string scheme, bool forProxy, std::string proxy);

    std::string scheme_;
    bool forProxy_;
    std::string proxy_;
};

}  // namespace platform::cfnetwork
