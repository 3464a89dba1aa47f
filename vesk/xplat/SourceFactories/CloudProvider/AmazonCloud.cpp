/*
 * Implements the Amazon side of a multipart upload. processResponse fills the credentials, asset
 * ARN, upload id and region from the initialise response, using one of two JSON layouts chosen by
 * the server type. getUrl and getCloudHeaders then use those fields to address and sign each part.
 * addResponseHeader records each part's ETag under mutex_. generateJSONBody writes the finalise
 * JSON from the recorded parts and the credentials. processResponse therefore has to succeed
 * before the later calls can produce usable requests.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonCloud.h"

#include "vesk/xplat/SourceFactories/CloudProvider/AmazonConnection.h"
#include "vesk/xplat/SourceFactories/CloudProvider/JSONText.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/JSONObject.h"
#include "vesk/xplat/core/JSONSchema.h"
#include "vesk/xplat/core/JSONString.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {

namespace {

// S3 quotes its ETags; the quotes of an ordinary one become those of the JSON string, and any
// other receipt is written as a JSON string of its own.
std::string entityTagJSON(const std::string& receipt) {
    // Quotes are stripped only when the receipt both starts and ends with one; a one-character
    // receipt, even a lone quote, is quoted as it stands.
    if (receipt.size() >= 2 && receipt.front() == '"' && receipt.back() == '"') {
        return JSONText::quote(receipt.substr(1, receipt.size() - 2));
    }
    return JSONText::quote(receipt);
}

}  // namespace

AmazonCloud::AmazonCloud(SecondsClock clock) : clock_(std::move(clock)) {
    // Without a clock, the system time in seconds is used; a supplied clock fixes the signing
    // time.
    if (!clock_) {
        clock_ = [] { return static_cast<long>(VESKUtils::getTimeInSecs()); };
    }
}

std::string AmazonCloud::getUrl(const std::string&, int chunkNumber, bool) {
    // The upload id is the store's text: encoded, so that no character of it can change the query.
    return withQuery(multipartLink_, "partNumber=" + std::to_string(static_cast<long long>(chunkNumber) + 1) +
                                         "&uploadId=" + VESKUtils::uriEncode(uploadId_));
}

void AmazonCloud::getCloudHeaders(vesk_chunk_type chunkType, const std::string& url, unsigned int chunkNumber,
                                  const std::string& contentType, HeaderPairs& headers) {
    // The clock is read once, so the Date header and the signature use the same time.
    const long time = clock_();
    HeaderPairs signedHeaders;
    signedHeaders.emplace_back("Date", VESKUtils::getTimeGMT(static_cast<time_t>(time)));
    std::string host;
    VESKUtils::getHostHeaderFromURL(url, host);
    signedHeaders.emplace_back("Host", host);

    // Initialise and finalise requests are POSTs and parts are PUTs. Any other chunk type asserts
    // and is signed as a GET.
    vesk_http_verb verb = VESK_HTTP_VERB_GET;
    switch (chunkType) {
        case VESK_CHUNK_TYPE_INITIALISE:
        case VESK_CHUNK_TYPE_FINALISE:
            verb = VESK_HTTP_VERB_POST;
            break;
        case VESK_CHUNK_TYPE_CHUNK:
        case VESK_CHUNK_TYPE_SERIAL:
            verb = VESK_HTTP_VERB_PUT;
            break;
        default:
            VESK_ASSERT(false);
            break;
    }
    // The token is added only when present, and before the signed headers are passed to
    // createAuthorizationHeader.
    if (!sessionToken_.empty()) {
        signedHeaders.emplace_back(vesk_http::X_AMAZON_SECURITY_TOKEN_HEADER, sessionToken_);
    }
    const HeaderPairs added = AmazonConnection::createAuthorizationHeader(verb, accessKey_, secretKey_, url, time,
                                                                          contentType, signedHeaders, region_);
    // Date, Host and any token go first, followed by the returned authorization headers; entries
    // already in headers are kept.
    headers.insert(headers.end(), signedHeaders.begin(), signedHeaders.end());
    headers.insert(headers.end(), added.begin(), added.end());
}

bool AmazonCloud::processResponse(const UploadCacheData& record) {
    JSONSchema schema("root");
    // Storage responses carry the fields flat at the root. Sync responses nest them under aws,
    // with the keys under aws.authentication. Any other server type fails without parsing.
    if (serverType_ == VESK_SERVER_TYPE_STORAGE_SERVICE) {
        schema.addMember(new JSONString("assetARN", &assetARN_))
            .addMember(new JSONString("uploadId", &uploadId_))
            .addMember(new JSONString("accessKey", &accessKey_))
            .addMember(new JSONString("secretKey", &secretKey_))
            .addMember(new JSONString("sessionToken", &sessionToken_))
            .addMember(new JSONString("region", &region_));
    } else if (serverType_ == VESK_SERVER_TYPE_SYNC_SERVICE) {
        auto* authentication = new JSONObject("authentication");
        authentication->addMember(new JSONString("accessKey", &accessKey_))
            .addMember(new JSONString("secretKey", &secretKey_))
            .addMember(new JSONString("sessionToken", &sessionToken_));
        auto* aws = new JSONObject("aws");
        aws->addMember(new JSONString("assetARN", &assetARN_))
            .addMember(new JSONString("uploadId", &uploadId_))
            .addMember(new JSONString("region", &region_))
            .addMember(authentication);
        schema.addMember(aws);
    } else {
        return false;
    }
    if (!schema.parseJSON(record.response)) {
        VESK_LOG_ERROR("Amazon MimeSourceFactory Failed to parse Sync Service JSON response");
        return false;
    }
    return true;
}

std::string AmazonCloud::generateJSONBody(const std::string& contentType, unsigned long long contentLength) {
    // The lambda formats one recorded part as an object holding its segment number and its ETag as
    // a JSON string.
    std::string body = finaliseBodyHead([](const Part& part) {
        return "{ \"segmentNumber\":" + std::to_string(part.first) + ",\"entityTag\":" + entityTagJSON(part.second) +
               "}";
    });
    // Every value is escaped by JSONText::quote. The trailing comma separates the aws object from
    // the tail.
    body += "\"aws\": { \"authentication\": { \"accessKey\":" + JSONText::quote(accessKey_) + "," +
            "\"secretKey\":" + JSONText::quote(secretKey_) + ",\"sessionToken\":" + JSONText::quote(sessionToken_) +
            "}, \"assetARN\":" + JSONText::quote(assetARN_) + ",\"uploadId\":" + JSONText::quote(uploadId_) + "},";
    return body + finaliseBodyTail(contentType, contentLength);
}

void AmazonCloud::addResponseHeader(int chunkNumber, vesk_http_status status,
                                    const std::pair<std::string, std::string>& header) {
    // Only ETag headers of successful responses are kept; all other headers, and failed parts, are
    // ignored.
    if (!VeskHttpUtils::isHttpSuccess(status) || !VeskHttpUtils::isHttpHeader(header.first, vesk_http::ETAG_HEADER)) {
        return;
    }
    MutexGuard guard(mutex_);
    // Stored under chunkNumber + 1 to match the partNumber in getUrl. The mutex guards the shared
    // part list against concurrent responses.
    recordPartLocked(chunkNumber + 1, header.second);
}

}  // namespace vesk
