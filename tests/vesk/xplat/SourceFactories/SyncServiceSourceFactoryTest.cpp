/*
 * Checks how the sync-service source factory decides between sending an upload whole in the
 * initialise request and splitting it into parts, and how it reads and vets the service's
 * initialise answer. The fixture saves the process-wide upload threshold, sets it to 5 MiB for
 * each test and puts it back afterwards, because constructing factories and reading response
 * headers both change it. The `initialise` helper runs the steps in the order the chunked upload
 * uses them: find the cloud provider name in the answer, filter the HTTP status, then hand both to
 * uploadInitFinished. Row tables cover the threshold boundary, parsing of the threshold header,
 * the provider name lookup, link and credential checks, and that credential values never reach the
 * log.
 */
#include "vesk/xplat/SourceFactories/SyncServiceSourceFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/SourceFactories/CloudProvider/CloudProvider.h"
#include "vesk/xplat/StringSource.h"

namespace vesk {
namespace {

using Headers = MimeSourceFactory::HeaderList;
// 5 * 1024 * 1024 bytes: the threshold every test starts from, and the boundary the whole-or-parts
// rows sit on.
constexpr unsigned long long kFiveMiB = 5242880;

// The credential values are distinct marker words, so that searching the captured log for them
// shows whether any credential was written out.
const std::string kAws =
    "\"aws\":{\"assetARN\":\"A\",\"uploadId\":\"U\",\"region\":\"us-east-1\",\"authentication\":"
    "{\"accessKey\":\"AK\",\"secretKey\":\"SECRETKEY\",\"sessionToken\":\"TOKEN\"}}";
// The token holds "SAS", the marker the log search uses for this provider.
const std::string kAzure = "\"azure\":{\"token\":\"sv=1&sig=SAS\",\"bucketName\":\"B\",\"objectId\":\"O\"}";
// An answer can carry two links: multipart, which part URLs are built from, and finalize, which
// becomes the finalisation URL.
const std::string kLinks =
    "\"_links\":{\"multipart\":{\"href\":\"https://store/b/k\"},\"finalize\":{\"href\":\"https://svc/fin/1\"}}";

// The fragments are joined with commas and no checking, so each must already be a complete
// "key":value member; answer("aws", kLinks, kAws) gives {"cloudProvider":"aws",<links>,<aws
// block>}.
std::string answer(const std::string& provider, const std::string& links, const std::string& credentials) {
    return "{\"cloudProvider\":\"" + provider + "\"," + links + "," + credentials + "}";
}

// Keeps the process-wide threshold as the test found it.
class SyncServiceSourceFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = SyncServiceSourceFactory::getUploadThreshold();
        // Each test starts from a known threshold, whatever an earlier test or factory in this
        // process left behind.
        SyncServiceSourceFactory::setUploadThreshold(kFiveMiB);
    }
    // gtest runs TearDown after a failed assertion too, so a failing test still leaves the
    // threshold as it found it.
    void TearDown() override { SyncServiceSourceFactory::setUploadThreshold(saved_); }

    // A threshold of 0 leaves the process-wide value alone and any other value replaces it, as
    // TheThresholdComesFromEngineAndServiceOnly shows.
    static std::unique_ptr<SyncServiceSourceFactory> makeFactory(const std::string& serviceUrl = "https://svc/up",
                                                                 unsigned long long threshold = 0) {
        auto factory = std::make_unique<SyncServiceSourceFactory>(nullptr, "/f", 1, threshold);
        factory->setServiceUrl(serviceUrl);
        return factory;
    }

    // The initialise exchange as the chunked upload runs it.
    static bool initialise(SyncServiceSourceFactory& factory, const std::string& body, vesk_http_status status,
                           bool& completes) {
        // The record starts with no provider name; when the lookup fails the name stays empty, and
        // the "no cloudProvider falls back to aws" row shows the factory still reads the answer as
        // aws.
        UploadCacheData record{body, ""};
        factory.getCloudProvider(record, record.cloudProvider);
        // uploadInitFinished sees the status as the filter returns it, not the raw one; a 413
        // passed through here is what turns a whole-body upload into parts.
        return factory.uploadInitFinished(factory.filterUploadInitHttpStatus(status), record, completes);
    }

private:
    unsigned long long saved_ = 0;
};

// An upload goes whole when its length is at most the threshold: 5242880 bytes goes whole, while
// 5242881 makes an empty initialise body and needs a finalisation.
TEST_F(SyncServiceSourceFactoryTest, AnUploadUpToTheThresholdGoesWholeInTheInitialiseRequest) {
    const struct {
        const char* name;
        unsigned long long length;
        bool whole;
    } rows[] = {
        {"one byte", 1, true},
        {"exactly the threshold", kFiveMiB, true},
        {"one byte more", kFiveMiB + 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = makeFactory();
        factory->setMD5Sum("M");
        auto body =
            factory->createInitialisationSource(std::make_unique<StringSource>(std::string(row.length, 'a'), ""));
        // When the upload is split, the initialise request carries no bytes at all; every byte
        // then goes in the parts.
        EXPECT_EQ(body->getLength(), row.whole ? row.length : 0u);
        EXPECT_EQ(factory->initialisationWillCompleteTransfer(), row.whole);
        EXPECT_EQ(factory->isFinalisationNeeded(), !row.whole);
        Headers headers;
        // A whole upload's initialise request needs only its digest; a split one announces the
        // full length, e.g. "5242881", and asks for the service's own answer type.
        factory->getHeaders(VESK_CHUNK_TYPE_INITIALISE, "", "https://svc/up", 0, headers);
        if (row.whole) {
            EXPECT_EQ(headers, (Headers{{"Content-MD5", "M"}}));
        } else {
            EXPECT_EQ(headers, (Headers{{"X-Content-Length", std::to_string(row.length)},
                                        {"Accept", SyncServiceSourceFactory::SYNC_SERVICE_MIME_TYPE},
                                        {"Content-MD5", "M"}}));
        }
    }
}

TEST_F(SyncServiceSourceFactoryTest, A413ToTheWholeBodyTurnsTheUploadIntoParts) {
    // "small" is far below the threshold, so the factory first plans to send it whole.
    auto factory = makeFactory();
    factory->createInitialisationSource(std::make_unique<StringSource>("small", ""));
    ASSERT_TRUE(factory->initialisationWillCompleteTransfer());
    bool completes = false;
    ASSERT_TRUE(initialise(*factory, answer("aws", kLinks, kAws), 201, completes));
    EXPECT_TRUE(completes);

    // A fresh factory, because the first one has already completed its transfer.
    factory = makeFactory();
    factory->createInitialisationSource(std::make_unique<StringSource>("small", ""));
    ASSERT_TRUE(initialise(*factory, answer("aws", kLinks, kAws), 413, completes));
    // The 413 reverses the earlier plan: the transfer no longer completes with the initialise
    // request and needs a finalisation.
    EXPECT_FALSE(completes);
    EXPECT_FALSE(factory->initialisationWillCompleteTransfer());
    EXPECT_TRUE(factory->isFinalisationNeeded());
    // The URL passed in is ignored; the part URL is built from the multipart link, with chunk 0
    // becoming partNumber=1 and the uploadId from the aws block.
    EXPECT_EQ(factory->getUrl("ignored", 0, false), "https://store/b/k?partNumber=1&uploadId=U");
    // The finalisation URL comes from the answer's finalize link, not from the service URL passed
    // in.
    EXPECT_EQ(factory->getFinalisationUrl("https://svc/up"), "https://svc/fin/1");
}

TEST_F(SyncServiceSourceFactoryTest, TheThresholdComesFromEngineAndServiceOnly) {
    // The factory is destroyed at once; only the threshold it set, or left alone, is checked.
    makeFactory("https://svc/up", 0);
    EXPECT_EQ(SyncServiceSourceFactory::getUploadThreshold(), kFiveMiB);
    makeFactory("https://svc/up", 8 * 1048576);
    EXPECT_EQ(SyncServiceSourceFactory::getUploadThreshold(), 8u * 1048576);
    auto factory = makeFactory("https://svc/up", kFiveMiB);
    EXPECT_EQ(SyncServiceSourceFactory::getUploadThreshold(), kFiveMiB);

    // Only a header on the initialise answer (chunk -1) can set the threshold, and only from a
    // positive decimal that fits; leading blanks are accepted, while a sign, letters, trailing
    // text, overflow, zero or an empty value leave it unchanged with one warning that names the
    // header. A header on a part's answer is ignored silently.
    const struct {
        const char* name;
        int chunk;
        const char* value;
        unsigned long long threshold;
        bool warned;
    } rows[] = {
        {"a service answer", -1, "1048576", 1048576, false},
        {"leading blanks", -1, "  2097152", 2097152, false},
        {"a store's answer to a part", 3, "7", kFiveMiB, false},
        {"negative", -1, "-1", kFiveMiB, true},
        {"letters", -1, "abc", kFiveMiB, true},
        {"trailing text", -1, "1048576abc", kFiveMiB, true},
        {"too large", -1, "99999999999999999999", kFiveMiB, true},
        {"zero", -1, "0", kFiveMiB, true},
        {"empty", -1, "", kFiveMiB, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from 5 MiB, so an accepted value in one row cannot make the next row's
        // unchanged value look like a change.
        SyncServiceSourceFactory::setUploadThreshold(kFiveMiB);
        // The recorder lives for one row, so the warning count is only that row's.
        vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
        // The header name is written in lower case here, so it is matched whatever its case.
        factory->addResponseHeader(row.chunk, 200, {"x-upload-threshold", row.value}, nullptr);
        EXPECT_EQ(SyncServiceSourceFactory::getUploadThreshold(), row.threshold);
        EXPECT_EQ(log.matching("X-Upload-Threshold").size(), row.warned ? 1u : 0u);
    }
}

// A threshold header on a part's answer must not be taken as that part's receipt, even with a
// value shaped like an ETag.
TEST_F(SyncServiceSourceFactoryTest, TheThresholdHeaderNeverReachesTheProvider) {
    auto factory = makeFactory();
    bool completes = true;
    factory->createInitialisationSource(std::make_unique<StringSource>(std::string(kFiveMiB + 1, 'a'), ""));
    ASSERT_TRUE(initialise(*factory, answer("aws", kLinks, kAws), 202, completes));
    factory->addResponseHeader(0, 200, {"X-Upload-Threshold", "\"etag\""}, nullptr);
    factory->addResponseHeader(0, 200, {"ETag", "\"one\""}, nullptr);
    // An ETag on the initialise answer is not a part either.
    factory->addResponseHeader(-1, 200, {"ETag", "\"init\""}, nullptr);
    // Only the part's own ETag is recorded, numbered chunk + 1.
    EXPECT_EQ(factory->getCloudProviderForTest()->getParts(), (std::vector<CloudProvider::Part>{{1, "\"one\""}}));
}

// The provider name counts only as a string member at the top level of a JSON object; a number, a
// nested member, text that is not JSON and an empty body all fail.
TEST_F(SyncServiceSourceFactoryTest, TheCloudProviderNameIsATopLevelString) {
    const struct {
        const char* name;
        std::string body;
        bool found;
        const char* provider;
    } rows[] = {
        {"aws", answer("aws", kLinks, kAws), true, "aws"},
        {"azure", answer("azure", kLinks, kAzure), true, "azure"},
        {"missing", "{" + kLinks + "}", false, ""},
        {"a number", "{\"cloudProvider\":3}", false, ""},
        {"nested only", "{\"x\":{\"cloudProvider\":\"aws\"}}", false, ""},
        {"not JSON", "busy", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto factory = makeFactory();
        std::string name;
        EXPECT_EQ(factory->getCloudProvider(UploadCacheData{row.body, ""}, name), row.found);
        // On a failed lookup the name's value is not part of the contract, so it is left
        // unchecked.
        if (row.found) {
            EXPECT_EQ(name, row.provider);
        }
    }
}

// An answer is accepted only when the credentials match the provider it names and are complete;
// links may be missing, but from an https service an http link refuses the whole answer, while an
// http service may give http links.
TEST_F(SyncServiceSourceFactoryTest, InitialiseAnswersAreReadOrRefusedNeverFollowedBlindly) {
    const std::string onlyMultipart = "\"_links\":{\"multipart\":{\"href\":\"https://store/b/k\"}}";
    const std::string httpFinalise =
        "\"_links\":{\"multipart\":{\"href\":\"https://store/b/k\"},\"finalize\":{\"href\":\"http://evil/fin\"}}";
    const std::string httpMultipart =
        "\"_links\":{\"multipart\":{\"href\":\"http://store/b/k\"},\"finalize\":{\"href\":\"https://svc/fin/1\"}}";
    const struct {
        const char* name;
        std::string serviceUrl;
        std::string body;
        bool ok;
        const char* finaliseUrl;
    } rows[] = {
        {"aws", "https://svc/up", answer("aws", kLinks, kAws), true, "https://svc/fin/1"},
        {"azure", "https://svc/up", answer("azure", kLinks, kAzure), true, "https://svc/fin/1"},
        {"no finalize link", "https://svc/up", answer("aws", onlyMultipart, kAws), true, ""},
        {"no links at all", "https://svc/up", "{\"cloudProvider\":\"aws\"," + kAws + "}", true, ""},
        {"aws named, azure sent", "https://svc/up", answer("aws", kLinks, kAzure), false, ""},
        {"no cloudProvider falls back to aws", "https://svc/up", "{" + kLinks + "," + kAws + "}", true,
         "https://svc/fin/1"},
        {"a credential missing", "https://svc/up",
         answer("aws", kLinks, "\"aws\":{\"assetARN\":\"A\",\"uploadId\":\"U\",\"region\":\"r\"}"), false, ""},
        {"not JSON", "https://svc/up", "<html>", false, ""},
        {"cut short", "https://svc/up", answer("aws", kLinks, kAws).substr(0, 60), false, ""},
        {"http finalize from an https service", "https://svc/up", answer("aws", httpFinalise, kAws), false, ""},
        {"http multipart from an https service", "https://svc/up", answer("aws", httpMultipart, kAws), false, ""},
        {"http links from an http service", "http://127.0.0.1:9/up", answer("aws", httpFinalise, kAws), true,
         "http://evil/fin"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        vesktest::LogRecorder log(VESK_LOG_LEVEL_TRACE);
        auto factory = makeFactory(row.serviceUrl);
        // One byte over the threshold, so each answer is read as the start of a multipart upload.
        factory->createInitialisationSource(std::make_unique<StringSource>(std::string(kFiveMiB + 1, 'a'), ""));
        bool completes = false;
        EXPECT_EQ(initialise(*factory, row.body, 202, completes), row.ok);
        // A refused answer sets completes to true and an accepted one to false.
        EXPECT_EQ(completes, !row.ok);
        if (row.ok) {
            // With no finalize link, the finalisation URL reads as empty rather than falling back
            // to the service URL.
            EXPECT_EQ(factory->getFinalisationUrl("https://svc/up"), row.finaliseUrl);
        }
        // Every captured line, from accepted and refused answers alike, must be free of both
        // credential markers.
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.message.find("SECRETKEY"), std::string::npos) << line.message;
            EXPECT_EQ(line.message.find("SAS"), std::string::npos) << line.message;
        }
    }
}

TEST_F(SyncServiceSourceFactoryTest, UrlsAndFinaliseHeaders) {
    auto factory = makeFactory();
    // The initialisation URL is passed through unchanged, query included.
    EXPECT_EQ(factory->getInitialisationUrl("https://svc/up?a=1"), "https://svc/up?a=1");
    // Before any initialise answer there is no finalisation URL.
    EXPECT_EQ(factory->getFinalisationUrl("https://svc/up"), "");
    Headers headers;
    factory->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/fin", 0, headers);
    // Without a digest, the finalise request carries no headers at all.
    EXPECT_TRUE(headers.empty());
    factory->setMD5Sum("M");
    factory->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/fin", 0, headers);
    EXPECT_EQ(headers, (Headers{{"Content-MD5", "M"}}));
}

}  // namespace
}  // namespace vesk
