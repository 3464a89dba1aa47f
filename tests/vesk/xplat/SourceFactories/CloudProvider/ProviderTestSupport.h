#pragma once

// What the cloud provider tests share: a real resume cache in a temporary folder holding the
// upload's initialise row (so that receipts can be stored), and providers filled the way the
// service factory fills them.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonCloud.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AzureCloud.h"

namespace providertest {

constexpr const char* kFilePath = "/photos/upload.jpg";
constexpr long kJanuary2 = 1767323045;  // 2026-01-02 03:04:05 UTC

// An initialise response of the storage service for S3, with the given credentials.
inline std::string storageS3Response(const std::string& accessKey = "AK", const std::string& secretKey = "SK",
                                     const std::string& sessionToken = "ST") {
    return "{\"multipart-href\":\"https://h/b/o\",\"assetARN\":\"ARN\",\"uploadId\":\"UP\",\"accessKey\":\"" +
           accessKey + "\",\"secretKey\":\"" + secretKey + "\",\"sessionToken\":\"" + sessionToken +
           "\",\"region\":\"us-east-1\"}";
}

inline std::string storageAzureResponse() {
    return "{\"multipart-href\":\"https://a/c/o\",\"token\":\"T\",\"bucketName\":\"B\",\"objectId\":\"O\"}";
}

// A resume cache in a temporary folder, with the upload's initialise row when `withRow`.
struct CacheFolder {
    explicit CacheFolder(bool withRow = true) {
        cache = std::make_shared<vesk::SqliteResumeCache>(dir.str().c_str(), true);
        if (withRow) {
            cache->insertResponse(kFilePath, vesk::UploadCacheData{storageS3Response(), "aws"}, "M", nullptr);
        }
    }
    std::vector<std::pair<int, std::string>> receipts() {
        std::vector<std::pair<int, std::string>> stored;
        cache->getUploadedChunksEtags(kFilePath, stored);
        return stored;
    }

    testsupport::TempDir dir;
    std::shared_ptr<vesk::SqliteResumeCache> cache;
};

// Hands the provider what the service factory hands it, then reads `response` in that layout.
inline bool fill(vesk::CloudProvider& provider, vesk_server_type serverType, const std::string& response,
                 std::shared_ptr<vesk::EngineResumeCache> cache = nullptr, int resumable = 0) {
    provider.setMultipartLink("https://h/b/o");
    provider.setServerType(serverType);
    provider.setFilePath(kFilePath);
    provider.setResumeCache(std::move(cache));
    provider.setResumable(resumable);
    provider.setMD5("M");
    return provider.processResponse(vesk::UploadCacheData{response, ""});
}

}  // namespace providertest
