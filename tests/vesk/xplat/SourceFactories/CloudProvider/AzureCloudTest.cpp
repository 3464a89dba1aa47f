/*
 * Tests how AzureCloud handles multipart uploads as blocks: it turns a part number into a block
 * id, builds a block URL from the multipart link and the SAS token, records receipts from answer
 * headers, and reads the initialise answer in the storage and sync layouts. Each test fills a
 * fresh provider from a canned initialise answer through fill. Where a resume cache is involved,
 * the receipts read back from it must match the parts held in memory.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AzureCloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AzureConnection.h"

namespace vesk {
namespace {

using providertest::CacheFolder;
using providertest::fill;

// Fixed expected block ids for part numbers "1" and "10", shared by the URL and receipt tests
// below.
const std::string kBlock1 = "MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMQ==";
const std::string kBlock10 = "MDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAxMA==";

// Builds the header whose presence counts as a block's receipt; what gets recorded is the block
// id, not this value, as the expected parts in the receipt test show.
const std::pair<std::string, std::string> requestId(const std::string& value = "R") {
    return {"x-ms-request-id", value};
}

TEST(AzureCloudTest, BlockIdsHaveOneLengthAndComeFromThePartNumber) {
    EXPECT_EQ(AzureConnection::generateBlockId("1"), kBlock1);
    EXPECT_EQ(AzureConnection::generateBlockId("10"), kBlock10);
    // The largest 32-bit unsigned value is included, so even the longest part number must yield an
    // id of the same length as part 1's.
    for (const char* n : {"1", "99", "10000", "4294967295"}) {
        SCOPED_TRACE(n);
        const std::string id = AzureConnection::generateBlockId(n);
        // 88 characters ending in "==" is the base64 length of 64 bytes: 21 groups of three bytes
        // give 84 characters, and the last lone byte gives four with two pad signs.
        EXPECT_EQ(id.size(), 88u);
        EXPECT_EQ(id.substr(86), "==");
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789="),
                  std::string::npos);
    }
}

TEST(AzureCloudTest, APartUrlIsTheLinkTheTokenAndTheBlockId) {
    const struct {
        const char* name;
        const char* link;
        const char* token;
        // Zero-based chunk index; the block id comes from chunk + 1, so chunk 9 yields kBlock10.
        int chunk;
        std::string url;
    } rows[] = {
        {"part 1", "https://a/c/o", "sv=1&sig=x", 0, "https://a/c/o?sv=1&sig=x&comp=block&blockid=" + kBlock1},
        {"part 10", "https://a/c/o", "sv=1&sig=x", 9, "https://a/c/o?sv=1&sig=x&comp=block&blockid=" + kBlock10},
        {"a token with its own ?", "https://a/c/o", "?sv=1&sig=x", 0,
         "https://a/c/o?sv=1&sig=x&comp=block&blockid=" + kBlock1},
    };
    // Each row gets a fresh provider, so no URL or part carries over between rows.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AzureCloud provider;
        ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE,
                         "{\"token\":\"" + std::string(row.token) + "\",\"bucketName\":\"B\",\"objectId\":\"O\"}"));
        provider.setMultipartLink(row.link);
        // The first argument is passed a dummy host to show that the URL is built from the
        // multipart link alone.
        EXPECT_EQ(provider.getUrl("https://ignored", row.chunk, false), row.url);
        HeaderPairs headers;
        provider.getCloudHeaders(VESK_CHUNK_TYPE_CHUNK, row.url, row.chunk, "application/octet-stream", headers);
        // A block URL carries its authorization in the SAS query, so no extra headers are
        // expected.
        EXPECT_TRUE(headers.empty());
    }
}

// A block counts once its URL was handed out and a 2xx answer acknowledged it; Azure sends
// "x-ms-request-id" with its error answers too, and those must not count.
TEST(AzureCloudTest, ABlockIsRecordedOnceFromASuccessfulAnswerToAHandedOutUrl) {
    CacheFolder folder;
    AzureCloud provider;
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageAzureResponse(), folder.cache,
                     1));
    // Handing out chunk 0 twice must still leave one pending block, not two.
    provider.getUrl("", 0, false);
    provider.getUrl("", 0, false);  // asked twice: still one pending block
    provider.getUrl("", 9, true);
    // Only "the success" (part 1) and the upper-case header (part 10) may record: chunk 4 was
    // never handed out, 403 is not 2xx, ETag is not the receipt header, and a second
    // acknowledgement must not duplicate.
    const providertest::Arrival arrivals[] = {
        {"a part whose URL was never handed out", 4, 201, requestId()},
        {"an error answer", 0, 403, requestId()},
        {"another header", 0, 201, {"ETag", "\"x\""}},
        {"the success", 0, 201, requestId()},
        {"a second acknowledgement", 0, 201, requestId()},
        {"a name in upper case", 9, 201, {"X-MS-REQUEST-ID", "R2"}},
    };
    providertest::deliver(provider, arrivals);
    // The URL of an acknowledged part handed out again, and acknowledged again: still once.
    provider.getUrl("", 0, false);
    // Acknowledging the re-issued URL again must not add a second entry for part 1.
    provider.addResponseHeader(0, 201, requestId());
    const std::vector<CloudProvider::Part> expected = {{1, kBlock1}, {10, kBlock10}};
    EXPECT_EQ(provider.getParts(), expected);
    // The last argument 1 to fill turns on resumability, so each receipt is also written to the
    // resume cache.
    EXPECT_EQ(folder.receipts(), expected);
}

TEST(AzureCloudTest, TheInitialiseResponseIsReadInTheLayoutOfTheService) {
    // Storage answers carry token, bucketName and objectId at the top level, while sync answers
    // nest them under "azure". A missing token, a non-string objectId, the wrong layout for the
    // service, or the default server type must each be rejected.
    const providertest::Layout rows[] = {
        {"storage", VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageAzureResponse(), true},
        {"storage without a token", VESK_SERVER_TYPE_STORAGE_SERVICE, "{\"bucketName\":\"B\",\"objectId\":\"O\"}",
         false},
        {"sync", VESK_SERVER_TYPE_SYNC_SERVICE,
         "{\"cloudProvider\":\"azure\",\"azure\":{\"token\":\"T\",\"bucketName\":\"B\",\"objectId\":\"O\"}}", true},
        {"sync with an object id that is no string", VESK_SERVER_TYPE_SYNC_SERVICE,
         "{\"azure\":{\"token\":\"T\",\"bucketName\":\"B\",\"objectId\":[]}}", false},
        {"sync given the storage layout", VESK_SERVER_TYPE_SYNC_SERVICE, providertest::storageAzureResponse(), false},
        {"an S3 answer", VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response(), false},
        {"another server type", VESK_SERVER_TYPE_DEFAULT, providertest::storageAzureResponse(), false},
    };
    providertest::readLayouts<AzureCloud>(rows, "Azure MimeSourceFactory Failed to parse Sync Service JSON response",
                                          "\"azure\": { \"token\":\"T\",\"bucketName\":\"B\",\"objectId\":\"O\"}",
                                          "\"T\"");
}

}  // namespace
}  // namespace vesk
