/*
 * Tests StorageServiceSourceFactory through the steps of a chunked upload: part sizing, the
 * initialise and finalise URLs with their mode query, naming the store from the initialise
 * answer's Content-Type, reading or refusing that answer, and the bound on how much of it is kept.
 * It also covers headers and the MD5 they carry, and parts whose ETag receipts reach the cloud
 * provider and come back in the finalise body. The initialise helper replays the calls in the
 * order the chunked upload makes them: response header, then provider name, then the answer.
 * Responses and the file path come from providertest.
 */
#include "vesk/xplat/SourceFactories/StorageServiceSourceFactory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/foundation/ErrorException.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/SourceFactories/CloudProvider/ProviderTestSupport.h"
#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/StringSource.h"

namespace vesk {
namespace {

using Headers = MimeSourceFactory::HeaderList;
// Read when used: the factory's constants are set when the engine's library starts, which may be
// after this file's own constants.
const std::string& s3Type() { return StorageServiceSourceFactory::QX_STORAGE_S3_MIME_TYPE; }
const std::string& azureType() { return StorageServiceSourceFactory::QX_STORAGE_AZURE_MIME_TYPE; }
// The combined type that initialise and finalise requests send as Accept.
const std::string& bothTypes() { return StorageServiceSourceFactory::QX_STORAGE_MIME_TYPE; }

// The service URL matters to the link checks: an http multipart link is accepted only when the
// service URL is itself http.
std::unique_ptr<StorageServiceSourceFactory> makeFactory(const std::string& serviceUrl = "https://svc/up") {
    auto factory = std::make_unique<StorageServiceSourceFactory>(nullptr, providertest::kFilePath, 1, 0);
    factory->setServiceUrl(serviceUrl);
    return factory;
}

// Runs the initialise exchange as the chunked upload does: the answer's Content-Type, then the
// cloud provider's name, then the answer itself.
bool initialise(StorageServiceSourceFactory& factory, const std::string& contentType, const std::string& body,
                vesk_http_status status, bool& completes) {
    // Chunk -1 marks the initialise answer. A part's answer carrying the same header names no
    // store.
    factory.addResponseHeader(-1, status, {"Content-Type", contentType}, nullptr);
    UploadCacheData record{body, ""};
    // The name is written into the record's own cloudProvider field, so uploadInitFinished sees
    // the store that was chosen.
    factory.getCloudProvider(record, record.cloudProvider);
    // The status is filtered first, which is how a 413 reaches uploadInitFinished as an accepted
    // answer.
    return factory.uploadInitFinished(factory.filterUploadInitHttpStatus(status), record, completes);
}

// Parts never go below 5 MiB (5242880), so a smaller configured size, 0, 10 bytes or an empty file
// all give 5242880, and a larger configured size such as 8 MiB is kept. Exactly 10,000 parts of 5
// MiB still fits. Above that, the expected sizes sit a ten-thousandth above total/10,000:
// 60,000,000,000 / 10,000 = 6,000,000, and the row expects 6,000,600. One byte over 10,000 × 5 MiB
// expects 5,243,404.
TEST(StorageServiceSourceFactoryTest, PartSizesStayAtLeastFiveMiBAndAtMostTenThousandParts) {
    const unsigned long long MiB = 1048576;
    const struct {
        const char* name;
        unsigned long long total;
        unsigned long long configured;
        unsigned long long size;
    } rows[] = {
        {"100 MiB, 2 MiB configured", 100 * MiB, 2 * MiB, 5242880},
        {"200 MiB, 8 MiB configured", 200 * MiB, 8 * MiB, 8 * MiB},
        {"exactly 10,000 parts", 10000ULL * 5242880, 0, 5242880},
        {"one byte more", 10000ULL * 5242880 + 1, 0, 5243404},
        {"60 GB, 2 MiB configured", 60000000000ULL, 2 * MiB, 6000600},
        {"10 bytes", 10, 0, 5242880},
        {"empty", 0, 0, 5242880},
    };
    auto factory = makeFactory();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(factory->getChunkSize(row.total, row.configured), row.size);
    }
}

// The mode is appended with "?" when the URL has no query and with "&" otherwise, so a URL that
// ends in a bare "?" becomes "?&mode=...".
TEST(StorageServiceSourceFactoryTest, InitialiseAndFinaliseGoToTheTransferUrlWithTheirMode) {
    const struct {
        const char* url;
        const char* initiate;
        const char* finalize;
    } rows[] = {
        {"https://svc/a", "https://svc/a?mode=initiate", "https://svc/a?mode=finalize"},
        {"https://svc/a?x=1", "https://svc/a?x=1&mode=initiate", "https://svc/a?x=1&mode=finalize"},
        {"https://svc/a?", "https://svc/a?&mode=initiate", "https://svc/a?&mode=finalize"},
    };
    auto factory = makeFactory();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        EXPECT_EQ(factory->getInitialisationUrl(row.url), row.initiate);
        EXPECT_EQ(factory->getFinalisationUrl(row.url), row.finalize);
    }
    EXPECT_EQ(factory->getInitialisationMethod(), VESK_HTTP_VERB_PUT);
    EXPECT_EQ(factory->getFinalisationMethod(), VESK_HTTP_VERB_PUT);
    // The service factory needs both steps and may chunk, and neither its first nor its last chunk
    // has to be sent serially.
    EXPECT_TRUE(factory->isInitialisationNeeded(false));
    EXPECT_TRUE(factory->mayChunkUploads(false));
    EXPECT_TRUE(factory->requiresSourceOnInitialisation());
    EXPECT_TRUE(factory->isFinalisationNeeded());
    EXPECT_FALSE(factory->firstChunkSerial());
    EXPECT_FALSE(factory->lastChunkSerial());
}

// The header name is matched regardless of case, but the value must be an exact listed type. The
// empty value and "json" are expected to name azure, while application/json, a type with
// parameters, another header or a part's answer name nothing.
TEST(StorageServiceSourceFactoryTest, TheInitialiseAnswersContentTypeNamesTheStore) {
    const struct {
        const char* name;
        std::string header;
        std::string value;
        int chunk;
        const char* store;  // "" for none
    } rows[] = {
        {"azure type", "Content-Type", azureType(), -1, "azure"},
        {"s3 type", "Content-Type", s3Type(), -1, "aws"},
        {"lower-case name", "content-type", s3Type(), -1, "aws"},
        {"empty value", "Content-Type", "", -1, "azure"},
        {"json", "Content-Type", "json", -1, "azure"},
        {"application/json", "Content-Type", "application/json", -1, ""},
        {"with parameters", "Content-Type", s3Type() + "; charset=utf-8", -1, ""},
        {"another header", "X-Type", s3Type(), -1, ""},
        {"a part's answer", "Content-Type", s3Type(), 3, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = makeFactory();
        factory->addResponseHeader(row.chunk, 200, {row.header, row.value}, nullptr);
        std::string name;
        // The call returns true exactly when a store is named.
        EXPECT_EQ(factory->getCloudProvider(UploadCacheData{}, name), std::string(row.store) != "");
        EXPECT_EQ(name, row.store);
    }
}

TEST(StorageServiceSourceFactoryTest, InitialiseHeadersCarryTheLengthTheTypesAndTheMD5) {
    // The expected MD5 is taken from a separate source holding the same ten bytes.
    const std::string md5 = StringSource("0123456789", "").getMD5Sum();
    ASSERT_FALSE(md5.empty());
    auto factory = makeFactory();
    Headers headers;
    // Before an initialisation source exists there is neither a length nor an MD5 to send, so no
    // headers are added.
    factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());

    // The body sent to the service is empty; the wrapped source only supplies the length 10 and
    // the MD5 for the headers.
    auto body = factory->createInitialisationSource(std::make_unique<StringSource>("0123456789", ""));
    EXPECT_EQ(body->getLength(), 0u);
    factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
    EXPECT_EQ(headers, (Headers{{"X-Content-Length", "10"}, {"Accept", bothTypes()}, {"Content-MD5", md5}}));

    // The client's MD5 wins over the computed one.
    EXPECT_TRUE(factory->setMD5Sum("given"));
    headers.clear();
    factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
    // Content-MD5 stays the last initialise header.
    EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Content-MD5", "given"}));
}

// A source that counts how often its MD5 is asked for (each ask reads a whole file).
class CountingMD5Source : public StringSource {
public:
    explicit CountingMD5Source(int& asked) : StringSource("0123456789", ""), asked_(asked) {}
    // Each call is counted before it is passed on, so the test sees every reading of the whole
    // source.
    std::string getMD5Sum() const override {
        ++asked_;
        return StringSource::getMD5Sum();
    }

private:
    int& asked_;
};

// Two initialise header requests are made per row. With nothing given, the source is read once
// across both, so the computed MD5 is kept. With the file's MD5 given, the source is never read,
// and the client's MD5 still takes precedence over it.
TEST(StorageServiceSourceFactoryTest, TheFilesMD5TheTransferReadTakesThePlaceOfASecondReading) {
    const std::string md5 = StringSource("0123456789", "").getMD5Sum();
    const struct {
        const char* name;
        const char* fileMD5;    // given with setFileMD5 (null: not given)
        const char* clientMD5;  // given with setMD5Sum (null: not given)
        int readings;
        std::string sent;
    } rows[] = {
        {"nothing given: the source is read once", nullptr, nullptr, 1, md5},
        {"the file's MD5 given", "file-md5", nullptr, 0, "file-md5"},
        {"the client's MD5 wins over the file's", "file-md5", "client-md5", 0, "client-md5"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = makeFactory();
        if (row.fileMD5 != nullptr) factory->setFileMD5(row.fileMD5);
        if (row.clientMD5 != nullptr) factory->setMD5Sum(row.clientMD5);
        int readings = 0;
        factory->createInitialisationSource(std::make_unique<CountingMD5Source>(readings));
        for (int request = 0; request < 2; ++request) {
            Headers headers;
            factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
            EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Content-MD5", row.sent}));
        }
        EXPECT_EQ(readings, row.readings);
    }
    // Without a source kept for its MD5 the file's MD5 sends nothing either.
    auto factory = makeFactory();
    factory->setFileMD5("file-md5");
    Headers headers;
    factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());
}

TEST(StorageServiceSourceFactoryTest, FinaliseHeadersComeAllThreeOrNotAtAll) {
    auto factory = makeFactory();
    Headers headers;
    // Without an MD5 the finalise headers are left out entirely, not sent in part.
    factory->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());
    factory->setMD5Sum("M");
    factory->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/up", 0, headers);
    EXPECT_EQ(headers,
              (Headers{{"Content-MD5", "M"}, {"Content-Type", "application/hal+json"}, {"Accept", bothTypes()}}));
    headers.clear();
    // Serial chunks get no headers from this factory.
    factory->getHeaders(VESK_CHUNK_TYPE_SERIAL, "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());

    vesktest::AssertRecorder asserts;
    // Chunk type 4 lies outside the handled values: it must add no headers and fail one bare
    // "false" assert.
    factory->getHeaders(static_cast<vesk_chunk_type>(4), "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());
    EXPECT_EQ(asserts.failed(), (std::vector<std::string>{"false"}));
}

// Rows cover the status (202 and 413 accepted, 200 and 500 refused), the answer's type, its JSON
// shape, its credentials and the scheme of its multipart link. A refusal logs its named ERROR line
// once.
TEST(StorageServiceSourceFactoryTest, InitialiseAnswersAreReadOrRefusedNeverFollowedBlindly) {
    const std::string s3 = providertest::storageS3Response();
    const std::string azure = providertest::storageAzureResponse();
    const struct {
        const char* name;
        std::string serviceUrl;
        std::string contentType;
        std::string body;
        vesk_http_status status;
        bool ok;
        const char* logLine;  // the ERROR line of a refusal
    } rows[] = {
        {"s3", "https://svc/up", s3Type(), s3, 202, true, ""},
        {"azure", "https://svc/up", azureType(), azure, 202, true, ""},
        {"413 counts as 202", "https://svc/up", s3Type(), s3, 413, true, ""},
        {"200 is not accepted", "https://svc/up", s3Type(), s3, 200, false, ""},
        {"500", "https://svc/up", s3Type(), "", 500, false, ""},
        {"no usable type", "https://svc/up", "application/json", s3, 202, false,
         "StorageServiceSourceFactory Failed to parse StorageService JSON response"},
        {"no multipart-href", "https://svc/up", s3Type(), "{\"uploadId\":\"U\"}", 202, false,
         "StorageServiceSourceFactory failed to parse initialisation multipart href JSON"},
        {"multipart-href not a string", "https://svc/up", s3Type(), "{\"multipart-href\":7}", 202, false,
         "StorageServiceSourceFactory failed to parse initialisation multipart href JSON"},
        {"not JSON", "https://svc/up", s3Type(), "<html>busy</html>", 202, false,
         "StorageServiceSourceFactory failed to parse initialisation multipart href JSON"},
        {"a JSON array", "https://svc/up", s3Type(), "[1,2]", 202, false,
         "StorageServiceSourceFactory failed to parse initialisation multipart href JSON"},
        {"cut short", "https://svc/up", s3Type(), s3.substr(0, s3.size() / 2), 202, false,
         "StorageServiceSourceFactory failed to parse initialisation multipart href JSON"},
        {"missing a credential", "https://svc/up", s3Type(), "{\"multipart-href\":\"https://h/b/o\"}", 202, false,
         "Amazon MimeSourceFactory Failed to parse Sync Service JSON response"},
        {"http link from an https service", "https://svc/up", s3Type(),
         "{\"multipart-href\":\"http://h/b/o\"" + s3.substr(s3.find(',')), 202, false,
         "StorageServiceSourceFactory refused the multipart link"},
        {"http link from an http service", "http://127.0.0.1:1/up", s3Type(),
         "{\"multipart-href\":\"http://h/b/o\"" + s3.substr(s3.find(',')), 202, true, ""},
        {"file link", "http://127.0.0.1:1/up", s3Type(),
         "{\"multipart-href\":\"file:///etc/passwd\"" + s3.substr(s3.find(',')), 202, false,
         "StorageServiceSourceFactory refused the multipart link"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
        auto factory = makeFactory(row.serviceUrl);
        bool completes = false;
        EXPECT_EQ(initialise(*factory, row.contentType, row.body, row.status, completes), row.ok);
        // completes is expected to be true on every refusal and false on every acceptance.
        EXPECT_EQ(completes, !row.ok);
        if (std::string(row.logLine) != "") {
            EXPECT_EQ(log.matching(row.logLine).size(), 1u);
        }
        // "SK" is the secret key in storageS3Response's default credentials; no log line at any
        // level may contain it.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.message.find("SK"), std::string::npos) << line.message;
        }
        if (row.ok) {
            // Once an answer is accepted, the part URL comes from the answer's link, so the base
            // passed here does not leave it empty.
            EXPECT_FALSE(factory->getUrl("https://ignored", 0, false).empty());
        }
    }
}

// Answers up to OrvexServiceSourceFactory::kMaxInitialiseAnswer bytes are kept whole. A longer one
// throws VESK_ERROR_TOO_MUCH_DATA, with a reason naming the initialise answer, and what is kept
// still never exceeds the bound.
TEST(StorageServiceSourceFactoryTest, TheInitialiseAnswerIsKeptUpToItsBoundAndALongerOneFailsWith28) {
    constexpr uint64_t kBound = OrvexServiceSourceFactory::kMaxInitialiseAnswer;
    const struct {
        const char* name;
        uint64_t length;
        bool refused;
    } rows[] = {
        {"empty", 0, false},
        {"small", 100, false},
        {"exactly the bound", kBound, false},
        {"one byte over", kBound + 1, true},
        {"far over", 4 * kBound, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = makeFactory();
        std::unique_ptr<DataSink> sink = factory->createSink(nullptr);
        const std::string block(64 * 1024, 'a');
        uint64_t sent = 0;
        bool refused = false;
        std::string text;
        try {
            while (sent < row.length) {
                // The last block is shortened so that exactly the row's length is sent: a length
                // of 100 sends one block of 100 bytes.
                const uint64_t length = std::min<uint64_t>(block.size(), row.length - sent);
                sink->putData(block.data(), length);
                sent += length;
            }
            // haveFinished is reached only when no putData call threw.
            sink->haveFinished();
        } catch (const platform::ErrorException& exception) {
            refused = true;
            EXPECT_EQ(exception.error().code(), VESK_ERROR_TOO_MUCH_DATA);
            // The reason text is optional; if the key is absent, text stays empty and the later
            // find fails the row.
            const auto reason = exception.error().userInfo().find(platform::kLocalizedFailureReasonKey);
            if (reason != exception.error().userInfo().end()) text = reason->second;
        }
        EXPECT_EQ(refused, row.refused);
        std::string kept;
        // The kept data is read even after a refusal, to check that it was cut off at the bound.
        sink->getData(kept);
        EXPECT_LE(kept.size(), kBound);
        if (refused) {
            EXPECT_NE(text.find("initialise answer"), std::string::npos) << text;
        } else {
            EXPECT_EQ(kept.size(), row.length);
        }
    }
}

TEST(StorageServiceSourceFactoryTest, PartsGoToTheStoreAndTheirReceiptsReachTheProvider) {
    auto factory = makeFactory();
    // The 20-byte source is what gives the finalise body its contentLength of 20.
    factory->createInitialisationSource(std::make_unique<StringSource>(std::string(20, 'x'), ""));
    bool completes = true;
    ASSERT_TRUE(initialise(*factory, s3Type(), providertest::storageS3Response(), 202, completes));
    EXPECT_FALSE(completes);
    // Chunk index 2 becomes part number 3, with the uploadId taken from the answer.
    EXPECT_EQ(factory->getUrl("https://svc/up", 2, true), "https://h/b/o?partNumber=3&uploadId=UP");

    Headers headers;
    // The part is signed with the answer's access key AK, shown by the Credential in
    // Authorization.
    factory->getHeaders(VESK_CHUNK_TYPE_CHUNK, "application/octet-stream", "https://h/b/o?partNumber=3&uploadId=UP", 2,
                        headers);
    bool signedRequest = false;
    for (const auto& [name, value] : headers) {
        signedRequest = signedRequest || (name == "Authorization" && value.find("Credential=AK/") != std::string::npos);
    }
    EXPECT_TRUE(signedRequest);

    // The ETag of chunk -1 belongs to the initialise answer and is not recorded as a part. The
    // others are kept in arrival order, numbered index + 1, so index 3 becomes part 4.
    factory->addResponseHeader(-1, 200, {"ETag", "\"init\""}, nullptr);
    factory->addResponseHeader(3, 200, {"ETag", "\"three\""}, nullptr);
    factory->addResponseHeader(0, 200, {"ETag", "\"one\""}, nullptr);
    factory->addResponseHeader(1, 200, {"ETag", "\"two\""}, nullptr);
    EXPECT_EQ(factory->getCloudProviderForTest()->getParts(),
              (std::vector<CloudProvider::Part>{{4, "\"three\""}, {1, "\"one\""}, {2, "\"two\""}}));
    std::string error;
    // Four parts are expected, but index 2 has not arrived, so part 3 is reported missing.
    EXPECT_FALSE(factory->processChunks(error, 4));
    EXPECT_NE(error.find("Chunks: 3 found missing"), std::string::npos);
    // A lower-case etag header name is accepted like ETag.
    factory->addResponseHeader(2, 200, {"etag", "\"four\""}, nullptr);
    error.clear();
    EXPECT_TRUE(factory->processChunks(error, 4));

    auto finalise = factory->createFinalisationSource("/f", "", 20);
    // The body is sized from getLength, so getData must fill all of it.
    std::string body(finalise->getLength(), '\0');
    uint64_t got = 0;
    ASSERT_TRUE(finalise->getData(body.data(), body.size(), got));
    EXPECT_EQ(got, body.size());
    // Segment 1 comes first although part 4 arrived first, and the ETag's quotes are stripped:
    // "\"one\"" becomes one.
    EXPECT_EQ(body.rfind("{ \"segments\":[{ \"segmentNumber\":1,\"entityTag\":\"one\"}", 0), 0u);
    EXPECT_NE(body.find("\"contentLength\":20}"), std::string::npos);
}

// With no accepted initialise answer there is no cloud provider. Each part step returns an empty
// result or false, and the ETag is dropped.
TEST(StorageServiceSourceFactoryTest, PartOperationsWithoutAStoreAnswerEmptyInsteadOfFailing) {
    auto factory = makeFactory();
    EXPECT_EQ(factory->getUrl("https://svc/up", 0, false), "");
    Headers headers;
    factory->getHeaders(VESK_CHUNK_TYPE_CHUNK, "", "https://svc/up", 0, headers);
    EXPECT_TRUE(headers.empty());
    factory->addResponseHeader(0, 200, {"ETag", "\"x\""}, nullptr);
    std::string error;
    EXPECT_FALSE(factory->processChunks(error, 1));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(factory->generateJSONBody("", 1), "");
}

TEST(StorageServiceSourceFactoryTest, PartBodiesAreTheRangeAsItIs) {
    auto factory = makeFactory();
    // The range keeps its bytes and length, but its type is replaced by application/octet-stream.
    auto part = factory->createSource("/f", std::make_unique<StringSource>("abcdef", "text/plain"));
    EXPECT_EQ(part->getLength(), 6u);
    EXPECT_EQ(part->getContentType(), "application/octet-stream");
    char buffer[8] = {};
    uint64_t got = 0;
    ASSERT_TRUE(part->getData(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "abcdef");
}

}  // namespace
}  // namespace vesk
