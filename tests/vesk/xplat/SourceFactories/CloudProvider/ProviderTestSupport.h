#pragma once

// What the cloud provider tests share: a real resume cache in a temporary folder holding the
// upload's initialise row (so that receipts can be stored), and providers filled the way the
// service factory fills them.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonCloud.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AzureCloud.h"
#include "vesk/xplat/SqliteResumeCache.h"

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

// The Authorization of the signer's worked example: PUT of part 3 to /b/o on
// examplebucket.s3.amazonaws.com at 2026-01-02 03:04:05 UTC with AWS's example credentials.
constexpr const char* kWorkedExampleAuthorization =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/us-east-1/s3/aws4_request,"
    "SignedHeaders=content-type;date;host;x-amz-content-sha256;x-amz-date,"
    "Signature=5c7afc4c4ffddc3f7baca0081e55492f1d2cfb15eed475683d6a09294cc5a403";

// One response header reaching the provider for a part.
struct Arrival {
    const char* name;
    int chunk;
    vesk_http_status status;
    std::pair<std::string, std::string> header;
};

template <typename Provider, size_t N>
void deliver(Provider& provider, const Arrival (&arrivals)[N]) {
    for (const Arrival& arrival : arrivals) {
        SCOPED_TRACE(arrival.name);
        provider.addResponseHeader(arrival.chunk, arrival.status, arrival.header);
    }
}

// One initialise response read in one server type's layout.
struct Layout {
    const char* name;
    vesk_server_type type;
    std::string response;
    bool ok;
};

// Reads each response with a fresh provider and checks the answer, the one ERROR line of a
// failure (never for a server type the provider does not read), that no line logged at any level
// carries `secret`, and, on success, that `expected` appears in the finalise body made from what
// was read.
template <typename Provider, size_t N>
void readLayouts(const Layout (&rows)[N], const std::string& failureLine, const std::string& expected,
                 const std::string& secret) {
    for (const Layout& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
        Provider provider;
        EXPECT_EQ(fill(provider, row.type, row.response), row.ok);
        const auto failures = log.matching(failureLine);
        EXPECT_EQ(failures.size(), (row.ok || row.type == VESK_SERVER_TYPE_DEFAULT) ? 0u : 1u);
        if (!failures.empty()) {
            EXPECT_EQ(log.lines().back().function, "processResponse");
        }
        if (row.ok) {
            EXPECT_NE(provider.generateJSONBody("", 1).find(expected), std::string::npos);
        }
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
        }
    }
}

// The text as typed into a URL: what a URL cannot hold as it stands (blanks, control and
// non-ASCII bytes, and "\"<>\\^`{|}"), plus every character of `alsoEncoded`, percent-encoded;
// the rest left for the signer to normalise.
inline std::string asTyped(const std::string& text, const std::string& alsoEncoded = "") {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool encode = c <= 0x20 || c >= 0x7F ||
                            std::string("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string::npos ||
                            alsoEncoded.find(static_cast<char>(c)) != std::string::npos;
        if (encode) {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace providertest
