#pragma once

#include <functional>
#include <string>
#include <utility>

#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

namespace vesk {

// The parts of an S3 multipart upload: "?partNumber=<n>&uploadId=<id>" on the multipart link, each
// request signed with AWS Signature Version 4 for the service "s3" (unsigned payload), each
// acknowledged by its "ETag", which is the part's receipt (kept with its double quotes, as S3
// sends it). The credentials (access key, secret key, optional session token) come from the
// initialise response at run time; none is built in, and none is ever logged.
//
// Threads, locks and lifetime: those of CloudProvider.
class AmazonCloud : public CloudProvider {
public:
    // The signing time in seconds since 1970.
    using SecondsClock = std::function<long()>;

    // `clock` gives the time requests are signed at: the wall clock unless a test fixes it.
    explicit AmazonCloud(SecondsClock clock = SecondsClock());

    std::string getUrl(const std::string&, int chunkNumber, bool) override;
    // Appends "Date", "Host" (with the port when it is not the scheme's default, as it is sent),
    // "x-amz-security-token" (only with a session token), then "x-amz-content-sha256",
    // "x-amz-date" and "Authorization". The request is signed for PUT for chunk types 1 and 3,
    // POST for 0 and 2, and GET (after an assertion) for any other. The signature covers these
    // headers and ("Content-Type", contentType), which the request layer sends.
    void getCloudHeaders(vesk_chunk_type chunkType, const std::string& url, unsigned int chunkNumber,
                         const std::string& contentType, HeaderPairs& headers) override;
    // Storage (3): top-level "assetARN", "uploadId", "accessKey", "secretKey", "sessionToken",
    // "region". Sync (2): the object "aws" with "assetARN", "uploadId", "region" and the object
    // "authentication" with "accessKey", "secretKey", "sessionToken".
    bool processResponse(const UploadCacheData& record) override;
    std::string generateJSONBody(const std::string& contentType, unsigned long long contentLength) override;
    // Records an "ETag" (any case) of a 2xx answer; every other header, and every header of
    // another answer, is ignored.
    void addResponseHeader(int chunkNumber, vesk_http_status status,
                           const std::pair<std::string, std::string>& header) override;

private:
    SecondsClock clock_;
    // Written by processResponse before the part phase; read-only afterwards.
    std::string uploadId_;
    std::string accessKey_;
    std::string secretKey_;
    std::string region_;
    std::string sessionToken_;
    std::string assetARN_;
};

}  // namespace vesk
