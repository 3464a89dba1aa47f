// A service upload's part phase against the real stores: the stand-in service initiates the upload
// in s3rver or azurite, the provider reads its answer, the engine sends each part with the
// provider's URL and headers, the provider records the receipts from the answers, and the
// finalise body it writes lets the service complete the upload; the stored object must be the
// source's bytes. All of it logged at TRACE without a secret in any line.
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/CloudStorePeers.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/EngineRequestClient.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/PseudoRandomBytes.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {
namespace {

// 96 KiB parts; the flow sizes below are built from this so that the last part is partial or full
// as intended.
constexpr size_t kPartSize = 96 * 1024;

// Yields an empty string when the value is not an object or the member is missing or not a string,
// so a missing link shows up as a failed comparison.
std::string member(const rapidjson::Value& value, const char* name) {
    return value.IsObject() && value.HasMember(name) && value[name].IsString() ? value[name].GetString() : "";
}

struct Flow {
    const char* name;
    const char* service;  // "storage" or "sync"
    const char* store;    // "s3" or "azure"
    const char* key;      // the object key, as the URL carries it
    size_t size;
    // Overwritten by onBothStacks, so each flow runs on both stacks whatever value its row gives.
    bool sessionStack;  // the engine carries the parts over the session stack
};

class CloudProviderPeersTest : public ::testing::TestWithParam<Flow> {
protected:
    // An ASSERT in SetUp stops the test before its body when the peers could not be started, and
    // reports why.
    void SetUp() override { ASSERT_TRUE(peers_.started()) << peers_.failure(); }

    // Sends one request through the engine and checks that it was answered.
    std::unique_ptr<vesktest::EngineRequestClient::Exchange> send(const std::string& url, HeaderPairs headers = {},
                                                                  std::string body = {}) {
        auto exchange = client_.send(VESK_HTTP_VERB_PUT, url, std::move(headers), std::move(body));
        // Keeps the value of the last request header, or "" when there is none; the log check
        // later scans these values for "Signature=" to collect S3 signatures as secrets.
        sentAuthorizations_.push_back(exchange->requestHeaders.empty() ? "" : exchange->requestHeaders.back().second);
        return exchange;
    }

    testsupport::ScopedHome home_;
    testsupport::CloudStorePeers peers_;
    vesktest::LogRecorder log_{VESK_LOG_LEVEL_TRACE};
    vesktest::EngineRequestClient client_{GetParam().sessionStack};
    testsupport::TempDir cacheFolder_;
    std::vector<std::string> sentAuthorizations_;
};

TEST_P(CloudProviderPeersTest, PartsSentWithTheProvidersUrlsAndHeadersAssembleTheSource) {
    const Flow& flow = GetParam();
    // Storage and sync flows differ in the initialise URL, in how the store's name is found, and
    // in where the multipart and finalise links sit in the answer.
    const bool storage = std::string(flow.service) == "storage";
    const std::string data = vesktest::pseudoRandomBytes(flow.size);
    const std::string filePath = std::string("/local/") + flow.name;
    const std::string md5 = VESKUtils::stringMD5(data, true);

    // Initialise.
    auto initiated = send(peers_.serviceUrl("/" + std::string(flow.service) + "/" + flow.store + "/" + flow.key +
                                            (storage ? "?mode=initiate" : "")),
                          {{"X-Content-Length", std::to_string(data.size())}});
    // The service answers 202 to an initialise request; its body is the answer the provider parses
    // below.
    ASSERT_EQ(initiated->status, 202) << initiated->body << peers_.logs();
    rapidjson::Document answer;
    answer.Parse(initiated->body.c_str());
    ASSERT_TRUE(answer.IsObject()) << initiated->body;
    std::string name;
    std::string link;
    std::string finaliseUrl;
    if (storage) {
        const std::string type = initiated->header("Content-Type");
        // A storage answer names its store only through its content type: a type containing
        // "s3credentials" means S3, and any other type means Azure.
        name = type.find("s3credentials") != std::string::npos ? "aws" : "azure";
        link = member(answer, "multipart-href");
        finaliseUrl = peers_.serviceUrl(std::string("/storage/") + flow.store + "/" + flow.key + "?mode=finalize");
    } else {
        name = member(answer, "cloudProvider");
        // A sync answer names its store in "cloudProvider" and carries both links under "_links".
        link = member(answer["_links"]["multipart"], "href");
        finaliseUrl = member(answer["_links"]["finalize"], "href");
    }
    ASSERT_EQ(name, std::string(flow.store) == "s3" ? "aws" : "azure");

    auto cache = std::make_shared<SqliteResumeCache>(cacheFolder_.str().c_str(), true);
    // The initialise row must be stored before any receipt, because a cache without it refuses
    // receipts and resumability then ends.
    ASSERT_TRUE(cache->insertResponse(filePath, UploadCacheData{initiated->body, name}, md5, nullptr));
    std::unique_ptr<CloudProvider> provider = CloudProvider::CreateCloud(name);
    provider->setMultipartLink(link);
    provider->setServerType(storage ? VESK_SERVER_TYPE_STORAGE_SERVICE : VESK_SERVER_TYPE_SYNC_SERVICE);
    provider->setFilePath(filePath);
    provider->setResumeCache(cache);
    provider->setResumable(1);
    provider->setMD5(md5);
    // Called after setServerType because the layout the provider expects depends on the service
    // type; the Azure tests reject a sync answer read with the storage layout.
    ASSERT_TRUE(provider->processResponse(UploadCacheData{initiated->body, name}));

    // Parts. Azure's first block goes once with a spoiled SAS first: the store refuses it with an
    // answer that carries "x-ms-request-id" too, which must not count as the block's receipt.
    const size_t parts = (data.size() + kPartSize - 1) / kPartSize;
    // Starts with the S3 credentials; each SAS signature found in a block URL is added below, and
    // each S3 signature is added after the parts are sent.
    std::vector<std::string> secrets = {peers_.s3SecretKey(), peers_.s3SessionToken()};
    for (size_t chunk = 0; chunk < parts; ++chunk) {
        // The last argument marks the final part.
        const std::string url = provider->getUrl("", static_cast<int>(chunk), chunk + 1 == parts);
        const std::string body = data.substr(chunk * kPartSize, kPartSize);
        HeaderPairs headers;
        provider->getCloudHeaders(VESK_CHUNK_TYPE_CHUNK, url, static_cast<unsigned>(chunk), "application/octet-stream",
                                  headers);
        // Only SAS URLs carry "sig="; the value runs to the next '&', or to the end of the URL
        // when find returns npos, since substr clamps the length.
        const size_t sig = url.find("sig=");
        if (sig != std::string::npos) {
            secrets.push_back(url.substr(sig + 4, url.find('&', sig) - sig - 4));
            if (chunk == 0) {
                std::string spoiled = url;
                // Overwrites the first four characters of the signature, so the store refuses the
                // request with 403.
                spoiled.replace(sig + 4, 4, "AAAA");
                auto refused = send(spoiled, headers, body);
                ASSERT_EQ(refused->status, 403) << refused->body;
                ASSERT_FALSE(refused->header("x-ms-request-id").empty());
                for (const auto& header : refused->headers) {
                    provider->addResponseHeader(static_cast<int>(chunk), refused->status, header);
                }
                // The refused answer carried "x-ms-request-id", yet no block may have been
                // recorded from it.
                EXPECT_TRUE(provider->getParts().empty());
            }
        }
        auto part = send(url, headers, body);
        // S3 acknowledges a part with 200 and Azure with 201; both must count as receipts.
        ASSERT_TRUE(part->status == 200 || part->status == 201) << part->status << part->body << peers_.logs();
        for (const auto& header : part->headers) {
            provider->addResponseHeader(static_cast<int>(chunk), part->status, header);
        }
        if (std::string(flow.store) == "s3") {
            // For S3, each part's ETag is the quoted hex MD5 of that part's body.
            EXPECT_EQ(part->header("ETag"), "\"" + VESKUtils::stringMD5(body, false) + "\"");
        }
    }

    // Finalise.
    std::string problem;
    ASSERT_TRUE(provider->processChunksForFinalise(problem, parts)) << problem;
    std::vector<std::pair<int, std::string>> stored;
    cache->getUploadedChunksEtags(filePath, stored);
    // With resumability on, each part's receipt must also be in the resume cache.
    EXPECT_EQ(stored.size(), parts);
    auto finalised =
        send(finaliseUrl, {{"Content-Type", "application/hal+json"}}, provider->generateJSONBody("", data.size()));
    ASSERT_EQ(finalised->status, 200) << finalised->body << peers_.logs();
    auto object =
        client_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl(std::string("/object/") + flow.store + "/" + flow.key), {});
    ASSERT_EQ(object->status, 200);
    EXPECT_EQ(object->body.size(), data.size());
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print both bodies in full.
    EXPECT_TRUE(object->body == data);

    // Nothing secret in any log line, at TRACE.
    for (const std::string& authorization : sentAuthorizations_) {
        const size_t signature = authorization.find("Signature=");
        // The characters after "Signature=" in an S3 authorization header are the request's
        // signature; they are added to the secrets to search for.
        if (signature != std::string::npos) secrets.push_back(authorization.substr(signature + 10));
    }
    for (const auto& line : log_.lines()) {
        for (const std::string& secret : secrets) {
            // Empty secrets are skipped, since an empty string is found in every line.
            ASSERT_FALSE(!secret.empty() && line.message.find(secret) != std::string::npos)
                << "a log line carries a secret: " << line.message;
        }
        EXPECT_EQ(line.message.find("sig="), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("Signature="), std::string::npos) << line.message;
    }
    // Makes sure the secret scan above actually looked at some lines.
    EXPECT_FALSE(log_.lines().empty());
}

// Each flow on both network stacks.
std::vector<Flow> onBothStacks(std::vector<Flow> flows) {
    // The stream stack comes first, then the session stack, and each one gets the full list of
    // flows.
    std::vector<Flow> both;
    for (bool session : {false, true}) {
        for (Flow flow : flows) {
            flow.sessionStack = session;
            both.push_back(flow);
        }
    }
    return both;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CloudProviderPeersTest,
    ::testing::ValuesIn(onBothStacks({
        Flow{"storage_s3", "storage", "s3", "photos/2026/a%20b+c~%E6%97%A5.jpg", 3 * kPartSize + 37, false},
        Flow{"sync_s3", "sync", "s3", "sync-one-part.bin", 1000, false},
        Flow{"storage_azure", "storage", "azure", "photos/blob%20one.jpg", 2 * kPartSize + 1, false},
        Flow{"sync_azure", "sync", "azure", "sync-blob.bin", 4 * kPartSize, false},
    })),
    [](const ::testing::TestParamInfo<Flow>& info) {
        // Test names become, for example, storage_s3_Session or sync_azure_Stream.
        return std::string(info.param.name) + (info.param.sessionStack ? "_Session" : "_Stream");
    });

}  // namespace
}  // namespace vesk
