#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "vesk/xplat/api/vesk_error.h"
#include "vesk/xplat/api/vesk_http.h"

namespace vesk {
class VeskError;
class VeskHTTPError;
}  // namespace vesk

// The platform layer's error vocabulary and small services: turns platform errors into the
// engine's errors and texts, computes MD5 digests and base64, percent-encodes URL parts, reads file
// attributes and looks up user-info keys without regard to case.
//
// Threads: any; no state is kept between calls. Nothing here throws for bad input: a file that
// cannot be read gives an empty digest, not an error.
//
// No text this class makes carries a URL's query, fragment or user name: every URL found in a
// description, a reason or a user-info value is cut down before it is stored.
class MacVESKUtils {
public:
    MacVESKUtils() = delete;

    using UserInfo = std::map<std::string, std::string>;

    // Errors whose code is a vesk_error (platform statuses from VESK_ERROR_PLATFORM_BASE included).
    static constexpr const char* kLibraryErrorDomain = "Vesk Library Error";
    // Errors whose code is a vesk_http_status.
    static constexpr const char* kHttpStatusErrorDomain = "Vesk Library Http Status";
    // The compact description of the user info of the error a library error was made from.
    static constexpr const char* kOriginalUserInfoKey = "VeskOriginalUserInfo";
    // The response body of an HTTP-status error.
    static constexpr const char* kResponseBodyKey = "VeskResponseBody";

    // --- Status lines, time, files ---

    // The reason phrase of "HTTP/1.1 200 Some Phrase": the parts from the third on, the line being
    // split at single blanks. Fewer than three parts: a WARN line and nothing.
    static std::optional<std::string> extractReasonPhraseFromStatusLine(const std::string& statusLine);
    // The current time as an HTTP date.
    static std::string getTimeGMT();
    // The file's size; 0 when it cannot be read.
    static uint64_t getFileSize(const std::string& path);
    // On success sets the modification time (seconds since 1970, with fractions) and the size and
    // returns an empty pointer; otherwise leaves both alone and returns the error.
    static std::shared_ptr<vesk::VeskError> getModificationDate(double& modificationDate, uint64_t& contentLength,
                                                                const std::string& path);

    // --- Digests and encodings ---

    // MD5 of the file's content, read in blocks of 1 MiB: base64 of the digest when
    // `base64Encoding` is set, else 32 lower-case hex digits. Empty when the file cannot be opened
    // or read.
    static std::string fileMD5(const std::string& path, bool base64Encoding);
    static std::string dataMD5(const void* data, size_t length, bool base64Encode);
    static std::string dataMD5(const std::string& data, bool base64Encode);
    // Standard base64, padded, without line breaks.
    static std::string base64forData(const void* data, size_t length);
    static std::string base64forData(const std::string& data);
    // Percent-encodes the bytes of the text: everything but letters, digits and "-._~" becomes
    // %XX with upper-case hex digits ("!*'();:@&=+$,/?%#[]" included).
    static std::string urlEncode(const std::string& text);
    // The URL with already-encoded parameters added to its query, after "&" when it has one, else
    // after "?"; a fragment stays at the end. Empty parameters give the URL unchanged.
    static std::string addURLEncodedParameters(const std::string& parameters, const std::string& url);

    // --- Errors ---

    // A text for the error by its domain (CFNetwork, POSIX and OSStatus codes from the tables
    // below; otherwise the error's localized description).
    static std::string getErrorDescription(const platform::Error& error);
    // The library error for a platform error; a library error is returned as it is.
    static platform::Error createError(const platform::Error& error);
    // The HTTP-status error for a platform error whose code is an HTTP status.
    static platform::Error createNSErrorForHTTPError(const platform::Error& error);
    // VESK_ERROR_OPERATION_ERROR with the reason "<name> <reason>".
    static platform::Error createErrorWithException(const std::string& name, const std::string& reason);
    // The same, named after the exception's dynamic type and reading its what().
    static platform::Error createErrorWithException(const std::exception& exception);
    // Called only while an exception is handled: what a log line may say of it. The platform's own
    // objects describe themselves, with any URL already stripped; any other exception's text is
    // some library's, which may carry a URL with its query or a credential, so it gets none.
    static std::optional<std::string> describeHandledException();
    static platform::Error createError(vesk_error code, const std::string& reason);
    // Raises createError(code, reason) the way the platform layer raises its errors, so that the
    // request running the caller ends with that error. For engine code outside the platform layer
    // (a sink that cannot take its data) that must not know the platform's exception type.
    [[noreturn]] static void raiseError(vesk_error code, const std::string& reason);
    // Whether the error is in the HTTP-status domain (exact spelling).
    static bool isHttpError(const platform::Error& error);
    static platform::Error createHTTPError(vesk_http_status status, const std::string& reason);
    static std::shared_ptr<vesk::VeskHTTPError> createHTTPErrorPtr(vesk_http_status status, const std::string& reason);
    // Status from the code, message from the failure reason, body from kResponseBodyKey.
    static std::shared_ptr<vesk::VeskHTTPError> createHTTPErrorPtrFromNSError(const platform::Error& error);
    // The library error for `error` with `extraReason` appended to its failure reason.
    static platform::Error createError(const platform::Error& error, const std::string& extraReason);
    // "<description>. <reason>. (<original user info>)" of the converted error; the last part only
    // when `error` itself carries kOriginalUserInfoKey.
    static std::string formatError(const platform::Error& error);
    static std::shared_ptr<vesk::VeskError> createVeskError(vesk_error code, const std::string& reason);
    static std::shared_ptr<vesk::VeskError> createVeskError(const platform::Error& error);
    static std::shared_ptr<vesk::VeskError> createVeskError(const platform::Error& error,
                                                            const std::string& extraReason);
    static std::shared_ptr<vesk::VeskError> createVeskErrorWithException(const std::string& name,
                                                                         const std::string& reason);
    static std::shared_ptr<vesk::VeskError> createVeskErrorWithException(const std::exception& exception);

    // --- Dictionaries ---

    // The value of the first key equal to `key` without regard to case.
    static std::optional<std::string> stringForKeyIgnoreCase(const UserInfo& dictionary, const std::string& key);
    // Removes every entry whose key equals `key` without regard to case.
    static void removeObjectsForKeyIgnoreCase(UserInfo& dictionary, const std::string& key);
    // "{}" or "{k=v,k=v}" in key order.
    static std::string compactDescription(const UserInfo& dictionary);

    // The URL without its query, fragment and user information: the one cut every log line and
    // error text of the engine and of the platform makes.
    static std::string urlWithoutQuery(const std::string& url);
    // The text with every URL in it so cut and every echoed credential's value hidden: the one
    // stripper of the engine's and the platform's error texts and of error bodies.
    static std::string withoutSecrets(const std::string& text);
};

// English texts of platform error codes; unknown codes give "Unmapped ... Error Code.".
std::string formatCFNetworkErrorCode(int64_t code);
std::string formatPosixErrorCode(int64_t code);
std::string formatOSErrorCode(int64_t code);
// Whether the platform error is a lost or refused connection or a failed name lookup.
bool isNetworkError(const platform::Error& error);
// The platform's code for a request body that was needed again (a redirect that keeps the body)
// and could not be read again, and whether the error is that one.
constexpr int64_t kCFNetworkBodyNeededAgain = -1021;
bool isBodyNeededAgainError(const platform::Error& error);
