#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk_http.h"

namespace vesk {

// Names of headers, methods and encodings shared by the transfers, the cloud providers and the
// request classes, spelled as they go on the wire.
namespace vesk_http {

inline const std::string CACHE_CONTROL_HEADER = "Cache-Control";
inline const std::string LAST_MODIFIED_HEADER = "Last-Modified";
inline const std::string CONTENT_RANGE_HEADER = "Content-Range";
inline const std::string RANGE_HEADER = "Range";
inline const std::string TRANSFER_ENCODING_HEADER = "Transfer-Encoding";
inline const std::string CONTENT_TRANSFER_ENCODING_HEADER = "Content-Transfer-Encoding";
inline const std::string CONTENT_LENGTH_HEADER = "Content-Length";
inline const std::string CONTENT_DISPOSITION_HEADER = "Content-Disposition";
inline const std::string CONTENT_TYPE_HEADER = "Content-Type";
inline const std::string CONTENT_LOCATION_HEADER = "Content-Location";
inline const std::string CONTENT_MD5_HEADER = "Content-MD5";
inline const std::string ETAG_HEADER = "ETag";
inline const std::string AUTHORIZATION_HEADER = "Authorization";
inline const std::string X_UPLOAD_THRESHOLD_HEADER = "X-Upload-Threshold";
inline const std::string X_CONTENT_LENGTH_HEADER = "X-Content-Length";
inline const std::string X_AMAZON_SECURITY_TOKEN_HEADER = "x-amz-security-token";
inline const std::string X_AMAZON_CONTENT_SHA256_HEADER = "x-amz-content-sha256";
inline const std::string X_AMAZON_RESPONSE_REQUEST_ID = "x-amz-request-id";
inline const std::string X_AMAZON_RESPONSE_AMZ_ID = "x-amz-id-2";
inline const std::string X_AZURE_RESPONSE_REQUEST_ID = "x-ms-request-id";
inline const std::string ACCEPT_ENCODING_HEADER = "Accept-Encoding";
inline const std::string ACCEPT_HEADER = "Accept";
inline const std::string CONTENT_ENCODING_HEADER = "Content-Encoding";

inline const std::string PUT_VERB = "PUT";
inline const std::string POST_VERB = "POST";
inline const std::string GET_VERB = "GET";
inline const std::string HEAD_VERB = "HEAD";
inline const std::string OPTIONS_VERB = "OPTIONS";
inline const std::string DELETE_VERB = "DELETE";
inline const std::string PATCH_VERB = "PATCH";

inline const std::string GZIP_ENCODING = "gzip";
inline const std::string IDENTITY_ENCODING = "identity";

}  // namespace vesk_http

// Stateless HTTP predicates and conversions. Every function may be called from any thread.
class VeskHttpUtils {
public:
    VeskHttpUtils() = delete;

    static bool isHttpSuccess(vesk_http_status status);      // 200-299
    static bool isHttpRedirection(vesk_http_status status);  // 300-399
    static bool isHttpClientError(vesk_http_status status);  // 400-499
    static bool isHttpServerError(vesk_http_status status);  // 500-599
    static bool isHttpError(vesk_http_status status);        // 400-599

    // The status class as a static text ("HTTP Status 2xx (Success)" ...), or
    // "Unrecognised vesk_http_status" outside 200-599. This is what veskHTTPStatusString answers.
    static const char* vesk_http_statusAsString(vesk_http_status status);

    // The method string; an unknown value asserts and gives "GET".
    static std::string getHttpVerb(vesk_http_verb verb);
    // The verb whose method string equals `text` without regard to case; an unknown text is
    // logged at ERROR and gives GET.
    static vesk_http_verb getVeskHttpVerb(const std::string& text);

    static bool isKnownHttpVerb(vesk_http_verb verb);             // one of the seven verbs
    static bool isHttpMethodValidForUpload(vesk_http_verb verb);  // PUT, POST, PATCH
    static bool isHttpMethodSafe(vesk_http_verb verb);            // GET, HEAD, OPTIONS

    // Header names compare equal without regard to the case of ASCII letters (names are ASCII
    // tokens; the process's locale plays no part).
    static bool isHttpHeader(std::string_view a, std::string_view b);
    // The URL's scheme is https, in any case of its letters.
    static bool hasHttpsScheme(std::string_view url);
    // "name: value" lines joined by "\r\n", without a break after the last.
    static std::string httpHeadersToString(const std::vector<std::pair<std::string, std::string>>& headers);

    // Whether a Content-Range response value ("bytes first-last/total") answers exactly the range
    // that was asked for: it starts at expectedStart and ends at the range's last byte, or at the
    // resource's last byte when the range runs past the total; an open range (expectedLength 0)
    // ends at the resource's last byte, anywhere when the total is "*" (unknown). Every malformed
    // value gives false; numbers that cannot be converted are logged at ERROR.
    static bool validateContentRangeHeader(const std::string& value, uint64_t expectedStart, uint64_t expectedLength);
    // A length sent by a server (Content-Length, a Content-Range total): decimal digits only,
    // surrounding blanks allowed, no sign, no overflow. False for anything else.
    static bool parseDecimalLength(const std::string& text, uint64_t& value);
};

}  // namespace vesk
