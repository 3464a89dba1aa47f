/*
 * Checks the Amazon cloud provider, which reads an initialise response and then builds S3
 * multipart part URLs and signed request headers. fill must succeed on a response of a given
 * server type before a test sets the multipart link and asks for URLs or headers. getCloudHeaders
 * appends Date, Host, an optional security token, the content hash, x-amz-date and Authorization
 * after any headers the caller already has. Constructing the provider with a clock lambda fixes
 * the signing time, so a signature can be compared with one computed directly by AwsV4Signer. The
 * last test runs a table of response layouts for each server type.
 */
#include "vesk/xplat/SourceFactories/CloudProvider/AmazonCloud.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/SourceFactories/CloudProvider/AwsV4Signer.h"
#include "vesk/xplat/core/VeskHttpUtils.h"

namespace vesk {
namespace {

using providertest::fill;
using providertest::kJanuary2;

// A sync-service response: the provider's data sits under an "aws" member, with the credentials
// nested under "authentication".
std::string syncS3Response(const std::string& authentication) {
    return "{\"cloudProvider\":\"aws\",\"aws\":{\"assetARN\":\"ARN\",\"uploadId\":\"UP\",\"region\":\"us-east-1\","
           "\"authentication\":" +
           authentication + "}}";
}

TEST(AmazonCloudTest, APartUrlCarriesThePartNumberAndTheEncodedUploadId) {
    const struct {
        const char* name;
        const char* link;
        const char* uploadId;
        int chunk;
        // The chunk is counted from 0, and the part number is one more: chunk 0 gives partNumber=1
        // and 9999 gives 10000. The characters & = + / in an upload id are percent-encoded, and a
        // link that already has a query is extended with &.
        const char* url;
    } rows[] = {
        {"the first part", "https://h/b/o", "UP", 0, "https://h/b/o?partNumber=1&uploadId=UP"},
        {"a later part", "https://h/b/o", "UP", 9999, "https://h/b/o?partNumber=10000&uploadId=UP"},
        {"an upload id with characters that would change the query", "https://h/b/o", "a&b=c+d/e", 0,
         "https://h/b/o?partNumber=1&uploadId=a%26b%3Dc%2Bd%2Fe"},
        {"a link that has a query already", "https://h/b/o?x-id=1", "UP", 1,
         "https://h/b/o?x-id=1&partNumber=2&uploadId=UP"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AmazonCloud provider;
        ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE,
                         "{\"assetARN\":\"A\",\"uploadId\":\"" + std::string(row.uploadId) +
                             "\",\"accessKey\":\"K\",\"secretKey\":\"S\",\"sessionToken\":\"\",\"region\":\"r\"}"));
        provider.setMultipartLink(row.link);
        // The URL is built from the multipart link; the first argument does not appear in it.
        EXPECT_EQ(provider.getUrl("https://ignored/", row.chunk, true), row.url);
    }
}

// The part request of the signer's worked example, made by the provider with a fixed clock.
TEST(AmazonCloudTest, PartHeadersAreTheDateTheHostAndTheSignature) {
    // The clock lambda fixes the signing time, so the signature can be compared with a fixed
    // expected value.
    AmazonCloud provider([] { return kJanuary2; });
    ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE,
                     providertest::storageS3Response("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "")));
    provider.setMultipartLink("https://examplebucket.s3.amazonaws.com/b/o");
    const std::string url = provider.getUrl("", 2, false);
    ASSERT_EQ(url, "https://examplebucket.s3.amazonaws.com/b/o?partNumber=3&uploadId=UP");
    // A header the caller already has stays first, and the provider appends after it.
    HeaderPairs headers = {{"Kept", "as it was"}};
    provider.getCloudHeaders(VESK_CHUNK_TYPE_CHUNK,
                             "https://examplebucket.s3.amazonaws.com/b/o?partNumber=3&uploadId=U", 2,
                             "application/octet-stream", headers);
    const HeaderPairs expected = {
        {"Kept", "as it was"},
        {"Date", "Fri, 02 Jan 2026 03:04:05 GMT"},
        {"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-content-sha256", "UNSIGNED-PAYLOAD"},
        {"x-amz-date", "20260102T030405Z"},
        {"Authorization", providertest::kWorkedExampleAuthorization},
    };
    // The comparison covers the order of the headers as well as their values.
    EXPECT_EQ(headers, expected);
}

TEST(AmazonCloudTest, TheSessionTokenThePortAndTheChunkTypeAreSigned) {
    const struct {
        const char* name;
        vesk_chunk_type type;
        const char* method;
        // Initialise and finalise are signed as POST, part and serial as PUT; the unknown value 7
        // raises an assertion and is signed as GET.
        bool asserted;
    } rows[] = {
        {"initialise", VESK_CHUNK_TYPE_INITIALISE, "POST", false}, {"part", VESK_CHUNK_TYPE_CHUNK, "PUT", false},
        {"finalise", VESK_CHUNK_TYPE_FINALISE, "POST", false},     {"serial", VESK_CHUNK_TYPE_SERIAL, "PUT", false},
        {"unknown", static_cast<vesk_chunk_type>(7), "GET", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::AssertRecorder diagnostics;
        AmazonCloud provider([] { return kJanuary2; });
        ASSERT_TRUE(fill(provider, VESK_SERVER_TYPE_STORAGE_SERVICE,
                         providertest::storageS3Response("K", "S", "TOKEN")));
        const std::string url = "http://127.0.0.1:4568/b/o?partNumber=1&uploadId=UP";
        HeaderPairs headers;
        provider.getCloudHeaders(row.type, url, 0, "image/jpeg", headers);
        // Date, Host, the security token, the content hash, x-amz-date and Authorization.
        ASSERT_EQ(headers.size(), 6u);
        // The Host value keeps the port from the URL.
        EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{"Host", "127.0.0.1:4568"}));
        EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"x-amz-security-token", "TOKEN"}));
        EXPECT_EQ(headers[5].first, "Authorization");
        // The signed-header list is lower-case and sorted, and includes content-type and the
        // security token.
        EXPECT_NE(headers[5].second.find(
                      "SignedHeaders=content-type;date;host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
                  std::string::npos);
        // The same signature, computed on its own for the expected method.
        HeaderPairs signedHeaders(headers.begin(), headers.begin() + 3);
        signedHeaders.emplace_back("Content-Type", "image/jpeg");
        AwsV4Signer signer("S", kJanuary2, "us-east-1", url, VeskHttpUtils::getVeskHttpVerb(row.method), "s3",
                           signedHeaders, std::nullopt);
        EXPECT_EQ(headers[5].second, signer.getAuthHeader("K"));
        // Only the unknown chunk type records a failed assertion.
        EXPECT_EQ(!diagnostics.failed().empty(), row.asserted);
    }
}

TEST(AmazonCloudTest, TheInitialiseResponseIsReadInTheLayoutOfTheService) {
    const std::string complete = "{\"accessKey\":\"K\",\"secretKey\":\"S\",\"sessionToken\":\"T\"}";
    // Storage responses use flat members and sync responses nest them, and each server type
    // rejects the other's layout. A storage response needs the sessionToken member even when it is
    // empty, and a number where a string belongs fails. A response that is not JSON, or one of
    // another server type, also fails.
    const providertest::Layout rows[] = {
        {"storage", VESK_SERVER_TYPE_STORAGE_SERVICE, providertest::storageS3Response("K", "S", "T"), true},
        {"storage without a session token member", VESK_SERVER_TYPE_STORAGE_SERVICE,
         "{\"assetARN\":\"ARN\",\"uploadId\":\"UP\",\"accessKey\":\"K\",\"secretKey\":\"S\",\"region\":\"r\"}", false},
        {"storage with a number for a string", VESK_SERVER_TYPE_STORAGE_SERVICE,
         "{\"assetARN\":\"ARN\",\"uploadId\":7,\"accessKey\":\"K\",\"secretKey\":\"S\",\"sessionToken\":\"\","
         "\"region\":\"r\"}",
         false},
        {"storage given the sync layout", VESK_SERVER_TYPE_STORAGE_SERVICE, syncS3Response(complete), false},
        {"sync", VESK_SERVER_TYPE_SYNC_SERVICE, syncS3Response(complete), true},
        {"sync without authentication", VESK_SERVER_TYPE_SYNC_SERVICE,
         "{\"aws\":{\"assetARN\":\"ARN\",\"uploadId\":\"UP\",\"region\":\"r\"}}", false},
        {"sync with a secret that is no string", VESK_SERVER_TYPE_SYNC_SERVICE,
         syncS3Response("{\"accessKey\":\"K\",\"secretKey\":null,\"sessionToken\":\"T\"}"), false},
        {"sync given the storage layout", VESK_SERVER_TYPE_SYNC_SERVICE, providertest::storageS3Response(), false},
        {"not JSON", VESK_SERVER_TYPE_SYNC_SERVICE, "<html>", false},
        {"another server type", VESK_SERVER_TYPE_DEFAULT, providertest::storageS3Response(), false},
    };
    providertest::readLayouts<AmazonCloud>(
        rows, "Amazon MimeSourceFactory Failed to parse Sync Service JSON response",
        "\"authentication\": { \"accessKey\":\"K\",\"secretKey\":\"S\",\"sessionToken\":\"T\"}, "
        "\"assetARN\":\"ARN\",\"uploadId\":\"UP\"}",
        "\"S\"");
}

}  // namespace
}  // namespace vesk
