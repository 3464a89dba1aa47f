/*
 * Maps the failure of an exchange, a stream-layer error, to a URL-loading error code and builds
 * the session's Error for it. codeForStreamError picks the code by the stream error's domain and
 * then its code. make attaches the code's description and the failing URL. errorFor adds the
 * source domain, code and failure reason on top of make's result. cancelled and timedOut skip the
 * mapping and go straight to make.
 */
#include "platform/urlsession/URLErrorTranslation.h"

#include <cerrno>
#include <map>

#include "platform/cfnetwork/CurlErrorTranslation.h"
#include "platform/foundation/ErrnoTranslation.h"
#include "platform/foundation/URLRedaction.h"

namespace platform::urlsession {

namespace {

using cfnetwork::CurlErrorTranslation;

// POSIX-domain codes are compared after each errno goes through posixCodeFromErrno, so both sides
// use the same numbering.
long posix(int linuxErrno) { return posixCodeFromErrno(linuxErrno); }

// Any domain other than the three below, and any unlisted CFNetwork code, ends at kUnknown; a
// POSIX ETIMEDOUT, for one, gives kTimedOut (-1001).
long codeForStreamError(const Error& error) {
    const std::string& domain = error.domain();
    const long code = error.code();
    if (domain == kPOSIXErrorDomain) {
        // Refused, unreachable host and unusable local address all mean the server was never
        // reached.
        if (code == posix(ECONNREFUSED) || code == posix(EHOSTUNREACH) || code == posix(EADDRNOTAVAIL)) {
            return URLErrorTranslation::kCannotConnectToHost;
        }
        if (code == posix(ENETUNREACH) || code == posix(ENETDOWN)) return URLErrorTranslation::kNotConnectedToInternet;
        if (code == posix(ETIMEDOUT)) return URLErrorTranslation::kTimedOut;
        // A reset, a broken pipe and every other failure of an open connection.
        return URLErrorTranslation::kNetworkConnectionLost;
    }
    // Every OSStatus code maps to one of the TLS codes: the default takes the handshake failure
    // and any code not listed.
    if (domain == kOSStatusErrorDomain) {
        switch (code) {
            case CurlErrorTranslation::kSSLUntrustedRoot:
            case CurlErrorTranslation::kSSLNotVerifiedByRoot:
            case CurlErrorTranslation::kSSLInvalidChain:
            case CurlErrorTranslation::kSSLHostNameMismatch:
                return URLErrorTranslation::kServerCertificateUntrusted;
            case CurlErrorTranslation::kSSLCertExpired:
                return URLErrorTranslation::kServerCertificateHasBadDate;
            case CurlErrorTranslation::kSSLCertNotYetValid:
                return URLErrorTranslation::kServerCertificateNotYetValid;
            case CurlErrorTranslation::kSSLHandshakeFailure:
            default:
                return URLErrorTranslation::kSecureConnectionFailed;
        }
    }
    // libcurl codes without a CFNetwork counterpart arrive as kUnmappedBase plus the curl code;
    // only bad content encoding and unsupported protocol among them get a code of their own.
    if (domain == kCFNetworkErrorDomain) {
        switch (code) {
            case CurlErrorTranslation::kHostUnknown:
                return URLErrorTranslation::kCannotFindHost;
            case CurlErrorTranslation::kNetworkConnectionLost:
                return URLErrorTranslation::kNetworkConnectionLost;
            case CurlErrorTranslation::kHTTPParseFailure:
                return URLErrorTranslation::kBadServerResponse;
            case CurlErrorTranslation::kHTTPRedirectionLoopDetected:
                return URLErrorTranslation::kHTTPTooManyRedirects;
            case CurlErrorTranslation::kHTTPBadURL:
                return URLErrorTranslation::kBadURL;
            case CurlErrorTranslation::kRequestBodyStreamExhausted:
                return URLErrorTranslation::kRequestBodyStreamExhausted;
            case CurlErrorTranslation::kUnmappedBase + CURLE_BAD_CONTENT_ENCODING:
                return URLErrorTranslation::kCannotDecodeContentData;
            case CurlErrorTranslation::kUnmappedBase + CURLE_UNSUPPORTED_PROTOCOL:
                return URLErrorTranslation::kUnsupportedURL;
            // An unlisted CFNetwork code leaves the switch and falls to kUnknown.
            default:
                break;
        }
    }
    return URLErrorTranslation::kUnknown;
}

}  // namespace

// Unlisted codes get kUnknown's text; kBadURL and kUnsupportedURL share one text.
std::string URLErrorTranslation::descriptionFor(long code) {
    static const std::map<long, std::string> texts = {
        {kUnknown, "An unknown error occurred."},
        {kCancelled, "cancelled"},
        {kBadURL, "unsupported URL"},
        {kTimedOut, "The request timed out."},
        {kUnsupportedURL, "unsupported URL"},
        {kCannotFindHost, "A server with the specified hostname could not be found."},
        {kCannotConnectToHost, "Could not connect to the server."},
        {kNetworkConnectionLost, "The network connection was lost."},
        {kHTTPTooManyRedirects, "too many HTTP redirects"},
        {kNotConnectedToInternet, "The Internet connection appears to be offline."},
        {kBadServerResponse, "The server returned a response that could not be read."},
        {kCannotDecodeContentData, "The response body could not be decoded."},
        {kRequestBodyStreamExhausted, "The request body stream was needed again and could not be read again."},
        {kSecureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made."},
        {kServerCertificateHasBadDate, "The certificate for this server has expired."},
        {kServerCertificateUntrusted, "The certificate for this server is invalid."},
        {kServerCertificateNotYetValid, "The certificate for this server is not yet valid."},
    };
    auto it = texts.find(code);
    // at cannot throw here, because kUnknown is in the table.
    return it != texts.end() ? it->second : texts.at(kUnknown);
}

// The description is always set; the failing-URL key is added only for a non-empty url, as
// URLRedaction::urlWithoutQuery gives it.
Error URLErrorTranslation::make(long code, const std::string& url) {
    std::map<std::string, std::string> info;
    info[kLocalizedDescriptionKey] = descriptionFor(code);
    if (!url.empty()) info[kURLErrorFailingURLStringErrorKey] = URLRedaction::urlWithoutQuery(url);
    return Error(kURLErrorDomain, code, std::move(info));
}

Error URLErrorTranslation::errorFor(const Error& streamError, const std::string& url) {
    Error made = make(codeForStreamError(streamError), url);
    // Copied so the stream keys join the description and URL already there.
    std::map<std::string, std::string> info = made.userInfo();
    info[kStreamErrorDomainKey] = streamError.domain();
    // The code travels as decimal text: a refused connection's POSIX code becomes its digits,
    // while the error's own code is -1004.
    info[kStreamErrorCodeKey] = std::to_string(streamError.code());
    // The stream layer's reason (libcurl's text, without the URL's query) says what happened.
    const std::string reason = streamError.userInfoValue(kLocalizedFailureReasonKey);
    // An empty reason leaves the key out rather than storing an empty value.
    if (!reason.empty()) info[kLocalizedFailureReasonKey] = reason;
    return Error(made.domain(), made.code(), std::move(info));
}

Error URLErrorTranslation::cancelled(const std::string& url) { return make(kCancelled, url); }

Error URLErrorTranslation::timedOut(const std::string& url) { return make(kTimedOut, url); }

}  // namespace platform::urlsession
