#pragma once

#include <string>

#include "platform/foundation/Error.h"

namespace platform::urlsession {

// Turns the failure of a session's exchange (a stream-layer error: POSIX, CFNetwork or OSStatus,
// as the stream stack reports it) into the URL-loading error a session reports for it: the
// NSURLErrorDomain code the platform's URL loading gives for the same failure, its description,
// and the stream error it came from under "_kCFStreamErrorDomainKey" and "_kCFStreamErrorCodeKey".
// The failing URL travels without its query, fragment and user information.
class URLErrorTranslation {
public:
    static constexpr long kUnknown = -1;
    static constexpr long kCancelled = -999;
    static constexpr long kBadURL = -1000;
    static constexpr long kTimedOut = -1001;
    static constexpr long kUnsupportedURL = -1002;
    static constexpr long kCannotFindHost = -1003;
    static constexpr long kCannotConnectToHost = -1004;
    static constexpr long kNetworkConnectionLost = -1005;
    static constexpr long kHTTPTooManyRedirects = -1007;
    static constexpr long kNotConnectedToInternet = -1009;
    static constexpr long kBadServerResponse = -1011;
    static constexpr long kCannotDecodeContentData = -1016;
    static constexpr long kRequestBodyStreamExhausted = -1021;
    static constexpr long kSecureConnectionFailed = -1200;
    static constexpr long kServerCertificateHasBadDate = -1201;
    static constexpr long kServerCertificateUntrusted = -1202;
    static constexpr long kServerCertificateNotYetValid = -1204;

    static constexpr const char* kStreamErrorDomainKey = "_kCFStreamErrorDomainKey";
    static constexpr const char* kStreamErrorCodeKey = "_kCFStreamErrorCodeKey";

    // The session's error for a failed exchange to `url`.
    static Error errorFor(const Error& streamError, const std::string& url);
    // A task that was cancelled, or that went silent for its time-out.
    static Error cancelled(const std::string& url);
    static Error timedOut(const std::string& url);
    // The platform's description of a code of the domain.
    static std::string descriptionFor(long code);

private:
    static Error make(long code, const std::string& url);
};

}  // namespace platform::urlsession
