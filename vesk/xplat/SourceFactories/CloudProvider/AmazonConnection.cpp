/*
 * Signs one S3 part request with an unsigned payload by handing the caller's headers and the
 * content type to an AwsV4Signer, then returns only the headers the signer adds, ending with
 * "Authorization".
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonConnection.h"

#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

HeaderPairs AmazonConnection::createAuthorizationHeader(vesk_http_verb verb, const std::string& accessKey,
                                                        const std::string& secretKey, const std::string& url, long time,
                                                        const std::string& contentType, const HeaderPairs& headers,
                                                        const std::string& region) {
    // This is a copy, so the Content-Type pair is signed without being added to the caller's
    // headers or to the returned ones.
    HeaderPairs signedHeaders(headers);
    signedHeaders.emplace_back(vesk_http::CONTENT_TYPE_HEADER, contentType);
    AwsV4Signer signer(secretKey, time, region, url, verb, "s3", signedHeaders, std::nullopt);
    return signer.getHeadersToBeAdded(accessKey);
}

}  // namespace vesk
