#include "platform/cfnetwork/CurlErrorTranslation.h"

#include <openssl/x509_vfy.h>

#include <cerrno>
#include <map>

#include "platform/foundation/ErrnoTranslation.h"
#include "platform/foundation/URLRedaction.h"

namespace platform::cfnetwork {

namespace {

// The resolver's "no such name", as the platform numbers it.
constexpr long kAddrInfoNoName = 8;

long certificateStatus(long verifyResult) {
    switch (verifyResult) {
        case X509_V_OK:
        // libcurl checks the host name before it reads the chain's result, which it presets to
        // "unspecified": a failure that still carries that value is the host-name check's.
        case X509_V_ERR_UNSPECIFIED:
            return CurlErrorTranslation::kSSLHostNameMismatch;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_CERT_UNTRUSTED:
            return CurlErrorTranslation::kSSLUntrustedRoot;
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return CurlErrorTranslation::kSSLCertExpired;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return CurlErrorTranslation::kSSLCertNotYetValid;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return CurlErrorTranslation::kSSLHostNameMismatch;
        default:
            return CurlErrorTranslation::kSSLInvalidChain;
    }
}

// The failure text with every URL in it cut down, and the failing URL's query and fragment gone
// wherever the text repeats them without the URL's scheme.
std::string withoutQueryText(const std::string& text, const std::string& url) {
    std::string message = URLRedaction::withoutSecrets(text);
    size_t q = url.find_first_of("?#");
    if (q == std::string::npos) return message;
    const std::string tail = url.substr(q);
    for (size_t at; (at = message.find(tail)) != std::string::npos;) message.erase(at, tail.size());
    return message;
}

}  // namespace

long CurlErrorTranslation::platformErrno(long e) {
    // One table for the whole platform layer, so a socket error reads the same wherever it is seen.
    return posixCodeFromErrno(static_cast<int>(e));
}

namespace {

std::map<std::string, std::string> userInfoFor(const CurlErrorTranslation::Outcome& outcome,
                                               const std::string& message) {
    std::map<std::string, std::string> info;
    info[kLocalizedFailureReasonKey] = withoutQueryText(message, outcome.url);
    if (!outcome.url.empty()) info[kURLErrorFailingURLStringErrorKey] = URLRedaction::urlWithoutQuery(outcome.url);
    return info;
}

}  // namespace

Error CurlErrorTranslation::ownError(long cfNetworkCode, const Outcome& outcome) {
    return Error(kCFNetworkErrorDomain, cfNetworkCode, userInfoFor(outcome, outcome.message));
}

Error CurlErrorTranslation::errorFor(const Outcome& outcome) {
    std::string message = outcome.message.empty() ? curl_easy_strerror(outcome.code) : outcome.message;
    std::map<std::string, std::string> info = userInfoFor(outcome, message);

    switch (outcome.code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            info[kGetAddrInfoFailureKey] = std::to_string(kAddrInfoNoName);
            return Error(kCFNetworkErrorDomain, kHostUnknown, info);
        case CURLE_COULDNT_CONNECT:
            if (outcome.osErrno != 0) return Error(kPOSIXErrorDomain, platformErrno(outcome.osErrno), info);
            return Error(kPOSIXErrorDomain, platformErrno(ECONNREFUSED), info);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            if (outcome.osErrno != 0) return Error(kPOSIXErrorDomain, platformErrno(outcome.osErrno), info);
            return Error(kCFNetworkErrorDomain, kNetworkConnectionLost, info);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            // Only a clean close ends a transfer this way, and libcurl sets no system error for
            // it: one it holds is left from an earlier failure of the same transfer (a host's
            // first address refused before the second answered).
            return Error(kCFNetworkErrorDomain, kNetworkConnectionLost, info);
        case CURLE_SEND_FAIL_REWIND:
            // libcurl had to send the request again and could not read its body again.
            return Error(kCFNetworkErrorDomain, kRequestBodyStreamExhausted, info);
        case CURLE_OPERATION_TIMEDOUT:
            return Error(kPOSIXErrorDomain, platformErrno(ETIMEDOUT), info);
        case CURLE_COULDNT_RESOLVE_PROXY:
            return Error(kCFNetworkErrorDomain, kHTTPProxyConnectionFailure, info);
        case CURLE_TOO_MANY_REDIRECTS:
            return Error(kCFNetworkErrorDomain, kHTTPRedirectionLoopDetected, info);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return Error(kCFNetworkErrorDomain, kHTTPBadURL, info);
        case CURLE_WEIRD_SERVER_REPLY:
            return Error(kCFNetworkErrorDomain, kHTTPParseFailure, info);
        case CURLE_PEER_FAILED_VERIFICATION:
            return Error(kOSStatusErrorDomain, certificateStatus(outcome.sslVerifyResult), info);
        case CURLE_SSL_CONNECT_ERROR:
            return Error(kOSStatusErrorDomain, kSSLHandshakeFailure, info);
        case CURLE_OUT_OF_MEMORY:
            // libcurl's limits on what it builds and keeps, not a lack of memory: a response
            // head too large to keep, or a request (its URL) too large to send.
            if (outcome.requestSent) {
                info[kLocalizedFailureReasonKey] = "Response header too large";
                return Error(kCFNetworkErrorDomain, kHTTPParseFailure, info);
            }
            info[kLocalizedFailureReasonKey] = "Request too large to send";
            return Error(kCFNetworkErrorDomain, kHTTPBadURL, info);
        default:
            return Error(kCFNetworkErrorDomain, kUnmappedBase + static_cast<long>(outcome.code), info);
    }
}

}  // namespace platform::cfnetwork
