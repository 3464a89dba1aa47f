#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/foundation/Error.h"

namespace platform::cfnetwork {

// Turns the outcome of a libcurl transfer into the platform error a stream reports: the domain
// and code the platform's own HTTP stack would give for the same failure (a refused connection is
// POSIX ECONNREFUSED, a reset POSIX ECONNRESET, both in the platform's numbering, a lost
// connection CFNetwork kNetworkConnectionLost, an untrusted certificate OSStatus kSSLUntrustedRoot,
// ...), so that code converting errors for clients sees the numbers it expects. Linux errno
// values are renumbered to the platform's; what has no counterpart keeps a code of its own.
//
// The user info carries the library's failure text and the URL, both without the URL's query,
// fragment and user information (queries may hold access tokens, user information a password).
class CurlErrorTranslation {
public:
    struct Outcome {
        CURLcode code = CURLE_OK;
        long osErrno = 0;          // CURLINFO_OS_ERRNO, 0 when none
        long sslVerifyResult = 0;  // CURLINFO_SSL_VERIFYRESULT
        std::string message;       // libcurl's error buffer
        std::string url;           // the URL of the failing request
        bool requestSent = false;  // the request went out (what failed came after)
    };

    static Error errorFor(const Outcome& outcome);
    // An error of the platform's own decision (a refused redirect, a response that cannot be
    // framed), carrying the outcome's message and URL like the translated ones.
    static Error ownError(long cfNetworkCode, const Outcome& outcome);
    // The platform's number for a Linux errno; numbers without a counterpart stay as they are.
    static long platformErrno(long linuxErrno);

    static constexpr long kNetworkConnectionLost = -1005;
    static constexpr long kHostUnknown = 2;
    static constexpr long kHTTPParseFailure = 303;
    static constexpr long kHTTPRedirectionLoopDetected = 304;
    static constexpr long kHTTPBadURL = 305;
    static constexpr long kHTTPProxyConnectionFailure = 306;
    static constexpr long kPACFileError = 308;
    static constexpr long kPACFileAuth = 309;
    static constexpr long kHTTPSProxyUnexpectedResponseToCONNECT = 311;
    // The request's body stream was needed a second time (a redirect that keeps the body, a
    // request libcurl sends again once bytes of a streamed body went out).
    static constexpr long kRequestBodyStreamExhausted = -1021;
    static constexpr long kUnmappedBase = 1000;
    static constexpr const char* kGetAddrInfoFailureKey = "kCFGetAddrInfoFailureKey";
    // The platform's secure-transport statuses (OSStatus) for the certificate and handshake
    // failures we can tell apart.
    static constexpr long kSSLUntrustedRoot = -9812;
    static constexpr long kSSLNotVerifiedByRoot = -9813;
    static constexpr long kSSLCertExpired = -9814;
    static constexpr long kSSLCertNotYetValid = -9815;
    static constexpr long kSSLInvalidChain = -9807;
    static constexpr long kSSLHostNameMismatch = -9843;
    static constexpr long kSSLHandshakeFailure = -9824;
};

}  // namespace platform::cfnetwork
