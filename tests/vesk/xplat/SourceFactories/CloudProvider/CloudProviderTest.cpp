/*
 * Unit tests of CloudProvider behaviour shared by the stores, mostly run through AmazonCloud. They
 * cover choosing a store by name, the finalise check and its error text, recording receipts in
 * memory and in the resume cache, merging the receipts of an earlier run, and the exact bytes and
 * escaping of finalise bodies. Each test fills a fresh provider from a canned initialise answer,
 * and CacheFolder supplies a resume cache whose stored receipts can be read back.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>
#include <vector>

#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/SourceFactories/CloudProvider/JSONText.h"

namespace vesk {
namespace {

using providertest::CacheFolder;
using providertest::fill;
using providertest::kFilePath;

// Builds the S3 receipt header for a given tag value.
const std::pair<std::string, std::string> etag(const std::string& value) { return {"ETag", value}; }

TEST(CloudProviderTest, CreateCloudPicksTheStoreByItsExactNameAndFallsBackToS3) {
    const struct {
        const char* name;
        bool azure;
        bool warned;
    } rows[] = {
        {"aws", false, false}, {"azure", true, false}, {"AWS", false, true}, {"", false, true}, {"Azure", false, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string("name \"") + row.name + "\"");
        vesktest::LogRecorder log(VESK_LOG_LEVEL_INFO);
        const std::unique_ptr<CloudProvider> provider = CloudProvider::CreateCloud(row.name);
        EXPECT_EQ(dynamic_cast<AzureCloud*>(provider.get()) != nullptr, row.azure);
        EXPECT_EQ(dynamic_cast<AmazonCloud*>(provider.get()) != nullptr, !row.azure);
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        // The first line logged at INFO always names the argument as given, and it comes from
        // CreateCloud.
        EXPECT_EQ(lines[0].message, std::string("CreateCloudProvider called with cloudProvider: ") + row.name);
        EXPECT_EQ(lines[0].function, "CreateCloud");
        EXPECT_EQ(log.anyContains("CreateCloudProvider is neither aws or azure. Falling back to AmazonServer"),
                  row.warned);
    }
}

// Chunks are zero-based and the error text names one-based parts. For example, {1, 2} with 3
// expected gives parts 2 and 3: part 1 is missing, and "Missing chunks" is appended because 2 is
// not 3. When the count agrees, as with {0, 2} and 2 expected, only the gap is listed. Missing
// parts are only listed below the highest part received.
TEST(CloudProviderTest, TheFinaliseCheckFindsMissingAndUncountedParts) {
    const struct {
        const char* name;
        std::vector<int> parts;  // chunk numbers acknowledged, in arrival order
        unsigned long long expected;
        bool ok;
        const char* text;
    } rows[] = {
        {"all there", {2, 0, 1}, 3, true, "untouched"},
        {"the first missing", {1, 2}, 3, false, "Chunks: 1 found missing\nMissing chunks"},
        {"one more expected", {0, 1, 2}, 4, false, "Missing chunks"},
        {"a gap in the middle", {0, 3}, 4, false, "Chunks: 2 3 found missing\nMissing chunks"},
        {"a gap, but the count agrees", {0, 2}, 2, false, "Chunks: 2 found missing\n"},
        {"more than expected", {0, 1, 2}, 2, false, "Missing chunks"},
        {"nothing expected, nothing there", {}, 0, true, "untouched"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AmazonCloud provider;
        ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response()));
        for (int chunk : row.parts) {
            provider.addResponseHeader(chunk, 200, etag("\"e" + std::to_string(chunk) + "\""));
        }
        // Preset so that a passing check can be seen to leave the text unchanged.
        std::string text = "untouched";
        EXPECT_EQ(provider.processChunksForFinalise(text, row.expected), row.ok);
        EXPECT_EQ(text, row.text);
    }
}

TEST(CloudProviderTest, TheErrorTextNamesDuplicatedAndMissingPartsAndIsLogged) {
    vesktest::LogRecorder log(VESK_LOG_LEVEL_ERROR);
    AmazonCloud provider;
    // Duplicated part 2 and missing part 3, with 3 found and 4 expected; "Missing chunks" is
    // appended because the counts differ, and the counts and the text are logged as three error
    // lines.
    const std::string text = provider.generateErrorMsg({2}, {3}, 3, 4);
    EXPECT_EQ(text, "Chunks: 2 found duplicated.\nChunks: 3 found missing\nMissing chunks");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "Expected chunks: 4");
    EXPECT_EQ(lines[1].message, "Found chunks: 3");
    EXPECT_EQ(lines[2].message, "Finalise error: " + text);
    EXPECT_EQ(lines[2].function, "generateErrorMsg");
}

TEST(CloudProviderTest, APartZeroFromATamperedCacheCountsAsDuplicated) {
    vesktest::AssertRecorder diagnostics;
    CacheFolder folder;
    // The cache stores part numbers, so this row is part 0, which no chunk produces; finalise
    // reports it as duplicated and fires the debug assertion that AssertRecorder captures.
    ASSERT_TRUE(folder.cache->insertUploadedChunkEtag(kFilePath, 0, "\"bad\"", nullptr));
    AmazonCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 1));
    provider.addResponseHeader(0, 200, etag("\"e1\""));
    std::string text;
    EXPECT_FALSE(provider.processChunksForFinalise(text, 1));
    EXPECT_EQ(text, "Chunks: 0 found duplicated.\n");
    EXPECT_EQ(diagnostics.failed(),
              (std::vector<std::string>{"false && \"Duplicate chunks found in DB. DB schema doesn't allow this.\""}));
}

// Receipts: only from a 2xx answer, once per part, in memory and in the cache.
TEST(CloudProviderTest, AReceiptIsRecordedOnceAndOnlyFromASuccessfulAnswer) {
    CacheFolder folder;
    AmazonCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 1));
    // Only "the success" (part 1, "e1") and the lower-case name with 206 (part 2) may record. 500
    // and 307 are not 2xx, a second ETag for the same part is ignored, and neither
    // x-amz-request-id nor the look-alike name "ETagX" counts as a receipt.
    const providertest::Arrival arrivals[] = {
        {"an error answer carries an ETag too", 0, 500, etag("\"err\"")},
        {"a redirect", 0, 307, etag("\"moved\"")},
        {"the success", 0, 200, etag("\"e1\"")},
        {"a second ETag for the part", 0, 200, etag("\"again\"")},
        {"another header", 1, 200, {"x-amz-request-id", "R"}},
        {"a name in lower case", 1, 206, {"etag", "\"e2\""}},
        {"a name that only begins alike", 2, 200, {"ETagX", "\"no\""}},
    };
    providertest::deliver(provider, arrivals);
    const std::vector<CloudProvider::Part> expected = {{1, "\"e1\""}, {2, "\"e2\""}};
    EXPECT_EQ(provider.getParts(), expected);
    EXPECT_EQ(folder.receipts(), expected);
    // Every store to the cache succeeded, so resumability stays on.
    EXPECT_TRUE(provider.isResumable());
}

TEST(CloudProviderTest, WithoutResumabilityNothingIsWrittenToTheCache) {
    CacheFolder folder;
    AmazonCloud provider;
    // A resumability of 0 keeps receipts in memory only.
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 0));
    provider.addResponseHeader(0, 200, etag("\"e1\""));
    EXPECT_EQ(provider.getParts().size(), 1u);
    EXPECT_TRUE(folder.receipts().empty());
    EXPECT_FALSE(provider.isResumable());
}

TEST(CloudProviderTest, AReceiptThatCannotBeStoredEndsResumabilityNotTheUpload) {
    CacheFolder folder(false);  // no initialise row: the cache refuses every receipt
    AmazonCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 1));
    vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
    provider.addResponseHeader(0, 200, etag("\"e1\""));
    EXPECT_FALSE(provider.isResumable());
    // The first refused store logs once and turns resumability off, so the next receipt makes no
    // attempt to store and the count stays at 1.
    EXPECT_EQ(log.matching("could not be stored in the resume cache").size(), 1u);
    // Later receipts are kept in memory only, and the upload can still be finalised.
    provider.addResponseHeader(1, 200, etag("\"e2\""));
    EXPECT_EQ(log.matching("could not be stored in the resume cache").size(), 1u);
    std::string text;
    EXPECT_TRUE(provider.processChunksForFinalise(text, 2));
    EXPECT_EQ(provider.getParts(), (std::vector<CloudProvider::Part>{{1, "\"e1\""}, {2, "\"e2\""}}));
}

TEST(CloudProviderTest, ReceiptsOfAnEarlierRunAreMergedWithThisRunsByPartNumber) {
    CacheFolder folder;
    ASSERT_TRUE(folder.cache->insertUploadedChunkEtag(kFilePath, 2, "\"old2\"", nullptr));
    ASSERT_TRUE(folder.cache->insertUploadedChunkEtag(kFilePath, 1, "\"old1\"", nullptr));
    AmazonCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 1));
    // Chunks 3 and 2 become parts 4 and 3, which sit next to the cached parts 1 and 2; the merged
    // list is sorted by part number, whatever the arrival order.
    provider.addResponseHeader(3, 200, etag("\"new4\""));
    provider.addResponseHeader(2, 200, etag("\"new3\""));
    std::string text;
    ASSERT_TRUE(provider.processChunksForFinalise(text, 4)) << text;
    const std::vector<CloudProvider::Part> merged = {
        {1, "\"old1\""}, {2, "\"old2\""}, {3, "\"new3\""}, {4, "\"new4\""}};
    EXPECT_EQ(provider.getParts(), merged);
    const std::string start =
        "{ \"segments\":[{ \"segmentNumber\":1,\"entityTag\":\"old1\"},{ \"segmentNumber\":2,\"entityTag\":\"old2\"},"
        "{ \"segmentNumber\":3,\"entityTag\":\"new3\"},{ \"segmentNumber\":4,\"entityTag\":\"new4\"}],";
    // rfind(start, 0) == 0 is a prefix test. Segments appear in part order, and the quoted ETag
    // "old1" is written as old1.
    EXPECT_EQ(provider.generateJSONBody("", 40).rfind(start, 0), 0u);

    // Without resumability the cache is not read: only this run's parts count.
    AmazonCloud alone;
    ASSERT_TRUE(fill(alone, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), folder.cache, 0));
    alone.addResponseHeader(3, 200, etag("\"new4\""));
    // Without the cache only part 4 is known, so parts 1 to 3 are listed missing, and 1 found
    // against 4 expected adds "Missing chunks".
    EXPECT_FALSE(alone.processChunksForFinalise(text, 4));
    EXPECT_EQ(text, "Chunks: 1 2 3 found missing\nMissing chunks");
}

TEST(CloudProviderTest, FinaliseBodiesHaveTheServicesLayoutByteForByte) {
    AmazonCloud s3;
    ASSERT_TRUE(fill(s3, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response()));
    // Before any receipt the segment list is empty. An empty content type becomes
    // application/octet-stream, and the credentials come from the canned S3 answer.
    EXPECT_EQ(s3.generateJSONBody("", 10),
              "{ \"segments\":[],\"aws\": { \"authentication\": { \"accessKey\":\"AK\",\"secretKey\":\"SK\","
              "\"sessionToken\":\"ST\"}, \"assetARN\":\"ARN\",\"uploadId\":\"UP\"},\"md5\":\"M\","
              "\"type\":\"application/octet-stream\",\"contentLength\":10}");
    // Acknowledged out of order, yet the body lists part 1 first.
    s3.addResponseHeader(1, 200, etag("\"e2\""));
    s3.addResponseHeader(0, 200, etag("\"e1\""));
    std::string text;
    ASSERT_TRUE(s3.processChunksForFinalise(text, 2));
    EXPECT_EQ(
        s3.generateJSONBody("", 10),
        "{ \"segments\":[{ \"segmentNumber\":1,\"entityTag\":\"e1\"},{ \"segmentNumber\":2,\"entityTag\":\"e2\"}],"
        "\"aws\": { \"authentication\": { \"accessKey\":\"AK\",\"secretKey\":\"SK\",\"sessionToken\":\"ST\"}, "
        "\"assetARN\":\"ARN\",\"uploadId\":\"UP\"},\"md5\":\"M\",\"type\":\"application/octet-stream\","
        "\"contentLength\":10}");

    CacheFolder folder;
    // Azure segments carry only the block ids, here read from the cache, and an explicit content
    // type is kept as given.
    ASSERT_TRUE(folder.cache->insertUploadedChunkEtag(kFilePath, 2, "b2", nullptr));
    ASSERT_TRUE(folder.cache->insertUploadedChunkEtag(kFilePath, 1, "b1", nullptr));
    AzureCloud azure;
    ASSERT_TRUE(fill(azure, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageAzureResponse(), folder.cache, 1));
    ASSERT_TRUE(azure.processChunksForFinalise(text, 2));
    EXPECT_EQ(azure.generateJSONBody("image/jpeg", 10),
              "{ \"segments\":[{ \"blockId\":\"b1\"},{ \"blockId\":\"b2\"}],\"azure\": { \"token\":\"T\","
              "\"bucketName\":\"B\",\"objectId\":\"O\"},\"md5\":\"M\",\"type\":\"image/jpeg\",\"contentLength\":10}");
}

// Values from outside (the service's answer, the store's receipts, the client's content type) are
// escaped: the body stays one JSON object with the values as they were, whatever they hold.
TEST(CloudProviderTest, FinaliseBodiesAreValidJsonForHostileValues) {
    const struct {
        const char* name;
        std::string value;    // as it arrives, raw
        std::string decoded;  // what a JSON reader must read back
    } rows[] = {
        {"quotes", "a\"b", "a\"b"},
        {"an injected member", "x\",\"secretKey\":\"stolen", "x\",\"secretKey\":\"stolen"},
        {"a backslash", "C:\\dir\\", "C:\\dir\\"},
        {"control bytes", std::string("t\x01\n\x1f", 4), std::string("t\x01\n\x1f", 4)},
        {"invalid UTF-8", "ok\xC3(\xFF\xED\xA0\x80", "ok\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid UTF-8 stays", "\xE6\x97\xA5\xF0\x9F\x93\xB7", "\xE6\x97\xA5\xF0\x9F\x93\xB7"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The JSON of the service's answer carries the value escaped, as any JSON writer sends it.
        const std::string escaped = JSONText::quote(row.value);
        AmazonCloud provider;
        ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE,
                         "{\"assetARN\":" + escaped + ",\"uploadId\":\"UP\",\"accessKey\":\"AK\",\"secretKey\":" +
                             escaped + ",\"sessionToken\":\"\",\"region\":\"r\"}"));
        provider.addResponseHeader(0, 200, etag(row.value));
        provider.addResponseHeader(1, 200, etag("W/\"weak\""));
        const std::string body = provider.generateJSONBody(row.value, 7);
        rapidjson::Document document;
        // Encoding validation makes the parse fail on any invalid UTF-8 in the body, so such input
        // must be replaced in the output as the decoded column gives.
        document.Parse<rapidjson::kParseValidateEncodingFlag>(body.c_str());
        ASSERT_FALSE(document.HasParseError()) << rapidjson::GetParseError_En(document.GetParseError()) << " at "
                                               << document.GetErrorOffset() << ": " << body;
        ASSERT_TRUE(document.IsObject());
        // Exactly segments, aws, md5, type and contentLength; a value that looks like a member
        // must not add one.
        EXPECT_EQ(document.MemberCount(), 5u);
        const auto& aws = document["aws"];
        // Still three members: the injected "secretKey" stays inside the string value.
        EXPECT_EQ(aws["authentication"].MemberCount(), 3u);
        EXPECT_EQ(std::string(aws["authentication"]["secretKey"].GetString(),
                              aws["authentication"]["secretKey"].GetStringLength()),
                  row.decoded);
        EXPECT_EQ(std::string(aws["assetARN"].GetString(), aws["assetARN"].GetStringLength()), row.decoded);
        EXPECT_EQ(std::string(document["type"].GetString(), document["type"].GetStringLength()), row.decoded);
        const auto& segments = document["segments"];
        ASSERT_EQ(segments.Size(), 2u);
        EXPECT_EQ(std::string(segments[0]["entityTag"].GetString(), segments[0]["entityTag"].GetStringLength()),
                  row.decoded);
        // A weak tag is written whole, with its W/ prefix and its quotes.
        EXPECT_STREQ(segments[1]["entityTag"].GetString(), "W/\"weak\"");
        // The length argument 7 comes back as an unsigned 64-bit number.
        EXPECT_EQ(document["contentLength"].GetUint64(), 7u);
    }
}

}  // namespace
}  // namespace vesk
