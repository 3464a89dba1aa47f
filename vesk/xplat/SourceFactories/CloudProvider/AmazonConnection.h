#pragma once

#include <string>

#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"
#include "vesk/xplat/api/vesk_http.h"

namespace vesk {

// The signing entry of the S3 part requests.
class AmazonConnection {
public:
    AmazonConnection() = delete;

    // The headers a request to `url` must add so that S3 accepts it, signed for the service "s3"
    // with an unsigned payload: "x-amz-content-sha256", "x-amz-date" and "host" where `headers`
    // lacks them, then "Authorization". The signature covers every pair of `headers` and
    // ("Content-Type", contentType), which the request layer sends with the body. `time` in
    // seconds since 1970. Any thread; nothing is kept or logged.
    static HeaderPairs createAuthorizationHeader(vesk_http_verb verb, const std::string& accessKey,
                                                 const std::string& secretKey, const std::string& url, long time,
                                                 const std::string& contentType, const HeaderPairs& headers,
                                                 const std::string& region);
};

}  // namespace vesk
