/*
 * Tests ChunkedUpload's part planning and header handling, how it schedules a resumed upload, and
 * the log levels it writes. Each fixture builds a test engine whose transfer factory makes
 * requests through a vesktest::RequestScene, and releases the engine in TearDown. The resume
 * fixture uses LastPartAloneFactory, which installs a LastPartAloneFraming into every upload it
 * makes. That framing records each part URL it is asked for. Before creating an upload,
 * leaveResumeRows seeds the engine's resume cache, so the upload starts from an earlier run's
 * initialise answer and part receipts.
 */
#include "vesk/xplat/transfers/ChunkedUpload.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/mac/DataSources/DatasourcesFactory.h"
#include "vesk/xplat/DataSink.h"
#include "vesk/xplat/DataSource.h"
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/seams/EngineResumeCache.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace vesk {
namespace {

// Fixture whose engine differs from the default parts only in its transfer factory. That factory
// draws request makers from scene_, and tests also call it directly through upload().
class ChunkedUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        scene_ = std::make_shared<vesktest::RequestScene>();
        factory_ = std::make_shared<TransferFactory>(scene_->maker(), scene_->rangeMaker());
        VeskEngineParts parts = VeskEngineFactory::defaultParts();
        parts.transferFactory = factory_;
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        engine_ = VeskEngineFactory::share(VeskEngineFactory::createEngineForTest(&configuration, parts));
    }
    void TearDown() override { veskDestroy(&engine_); }

    // Creates an upload straight from the factory with priority 0 and no client context.
    // dynamic_pointer_cast yields null if the factory made some other WorkProvider, which is why
    // the first test asserts non-null.
    std::shared_ptr<ChunkedUpload> upload(vesk_transfer_type type, const std::string& path = "/photos/a.jpg") {
        return std::dynamic_pointer_cast<ChunkedUpload>(factory_->createUploadTransfer(
            *engine_, VESK_HTTP_VERB_PUT, "https://svc/up", path.c_str(), type, 0, nullptr));
    }

    testsupport::ScopedHome home_;
    std::shared_ptr<vesktest::RequestScene> scene_;
    std::shared_ptr<TransferFactory> factory_;
    vesk_engine_handle engine_;
};

// For each row, a client's content-md5 header is either left among the request headers or removed
// and handed to the framing. Without a framing, or with the default server type, it stays. For the
// storage and sync services it is dropped and reappears as the first finalise header, under the
// name Content-MD5 with the same value.
TEST_F(ChunkedUploadTest, AClientsContentMD5GoesToTheFramingThatSendsItAndStaysOtherwise) {
    const struct {
        const char* name;
        bool framing;
        vesk_server_type serverType;
        bool kept;  // the pair stays among the request's headers
    } rows[] = {
        {"no framing yet", false, VESK_SERVER_TYPE_DEFAULT, true},
        {"default server type", true, VESK_SERVER_TYPE_DEFAULT, true},
        {"storage service", true, VESK_SERVER_TYPE_STORAGE_SERVICE, false},
        {"sync service", true, VESK_SERVER_TYPE_SYNC_SERVICE, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transfer = upload(VESK_TRANSFER_TYPE_CHUNKED);
        ASSERT_NE(transfer, nullptr);
        if (row.framing) transfer->initMimeSourceFactory(row.serverType);
        Transfer::PairList out;
        // X-Other comes second in the input, so checking out.back() shows that the other header
        // passes through unchanged and keeps its place whether or not content-md5 is removed.
        transfer->processHeaders({{"content-md5", "Q2xpZW50"}, {"X-Other", "1"}}, out);
        EXPECT_EQ(out.size(), row.kept ? 2u : 1u);
        EXPECT_EQ(out.back(), (std::pair<std::string, std::string>{"X-Other", "1"}));
        if (row.framing && !row.kept) {
            MimeSourceFactory::HeaderList framing;
            // Only the finalise step is queried, with an empty first string and part 0, because
            // that is where the md5 is expected to travel.
            transfer->getMimeSourceFactory()->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/fin", 0, framing);
            ASSERT_FALSE(framing.empty());
            EXPECT_EQ(framing.front(), (std::pair<std::string, std::string>{"Content-MD5", "Q2xpZW50"}));
        }
    }
}

// For the storage service with chunked type, 12 MiB gives 5 MiB parts, so 5+5+2. A 1-byte upload
// still reports 5 MiB, showing the size is not clamped to the length. Serial and default types
// report the whole 12 MiB as one part. A plain server refuses chunking and also reports the
// length.
TEST_F(ChunkedUploadTest, PartsFollowTheTransferTypeAndTheServicesSmallestPart) {
    const uint64_t MiB = 1048576;
    const struct {
        const char* name;
        vesk_transfer_type type;
        vesk_server_type serverType;
        uint64_t length;
        bool chunking;
        uint64_t chunkSize;
    } rows[] = {
        {"chunked to the storage service", VESK_TRANSFER_TYPE_CHUNKED, VESK_SERVER_TYPE_STORAGE_SERVICE, 12 * MiB, true,
         5 * MiB},
        {"one byte to the storage service", VESK_TRANSFER_TYPE_CHUNKED, VESK_SERVER_TYPE_STORAGE_SERVICE, 1, true,
         5 * MiB},
        {"serial to the storage service", VESK_TRANSFER_TYPE_SERIAL, VESK_SERVER_TYPE_STORAGE_SERVICE, 12 * MiB, true,
         12 * MiB},
        {"default type, chunked uploads off", VESK_TRANSFER_TYPE_DEFAULT, VESK_SERVER_TYPE_SYNC_SERVICE, 12 * MiB, true,
         12 * MiB},
        {"chunked to a plain server", VESK_TRANSFER_TYPE_CHUNKED, VESK_SERVER_TYPE_DEFAULT, 12 * MiB, false, 12 * MiB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto transfer = upload(row.type);
        // calculateChunkSize reads this length, as the serial and non-chunking rows show by
        // returning it unchanged.
        transfer->setContentLength(row.length);
        transfer->initMimeSourceFactory(row.serverType);
        EXPECT_EQ(transfer->isChunkingAllowed(), row.chunking);
        EXPECT_EQ(transfer->calculateChunkSize(), row.chunkSize);
        // Before any part is sent, every row's chunk type is still SERIAL.
        EXPECT_EQ(transfer->getChunkType(), VESK_CHUNK_TYPE_SERIAL);
    }
}

// A service framing whose last part must travel alone, after every other part: an initialise and a
// finalise step, parts of 1000 bytes. It records, for each part whose URL is asked (as its request
// is made), how many of the upload's requests were running then.
class LastPartAloneFraming : public MimeSourceFactory {
public:
    // running is the upload's getActiveWorkCount at the moment getUrl was called for that part, or
    // 0 if upload was not yet set.
    struct PartAsked {
        int chunkNumber;
        bool isLast;
        uint32_t running;
    };
    // Also used as the engine's multipart threshold and to size the test file: 5 × 1000 bytes
    // gives parts numbered 0 to 4 in getUrl.
    static constexpr unsigned long long kPartSize = 1000;

    Transfer* upload = nullptr;  // set once the upload exists; it outlives its framing

    // Returns a copy under the lock, since getUrl may be called from worker threads while the test
    // reads.
    std::vector<PartAsked> partsAsked() {
        std::lock_guard<std::mutex> lock(mutex_);
        return partsAsked_;
    }

    // Part and initialise bodies pass through unwrapped, so each part carries raw file bytes.
    std::unique_ptr<DataSource> createSource(const std::string&, std::unique_ptr<DataSource> source) override {
        return source;
    }
    std::unique_ptr<DataSource> createInitialisationSource(std::unique_ptr<DataSource> source) override {
        return source;
    }
    // The finalise request carries no body and responses get no sink. uploadInitFinished below
    // accepts any initialise answer without completing the transfer, so parts must follow.
    std::unique_ptr<DataSource> createFinalisationSource(const std::string&, const std::string&,
                                                         unsigned long long) override {
        return nullptr;
    }
    std::unique_ptr<DataSink> createSink(std::shared_ptr<ClientCallbackHandler>) override { return nullptr; }
    vesk_http_verb getFinalisationMethod() override { return VESK_HTTP_VERB_POST; }
    std::string getInitialisationUrl(const std::string& url) override { return url + "?uploads"; }
    std::string getFinalisationUrl(const std::string& url) override { return url + "?complete"; }
    bool isInitialisationNeeded(bool) override { return true; }
    bool initialisationWillCompleteTransfer() override { return false; }
    vesk_http_verb getInitialisationMethod() override { return VESK_HTTP_VERB_POST; }
    vesk_http_verb getPartMethod(vesk_http_verb) override { return VESK_HTTP_VERB_PUT; }
    bool requiresSourceOnInitialisation() override { return false; }
    // Chunks whenever the transfer itself allows chunking.
    bool mayChunkUploads(bool chunkingAllowed) override { return chunkingAllowed; }
    bool isFinalisationNeeded() override { return true; }
    // The first part may run alongside others; the last must run with no other part active, which
    // is what running checks.
    bool firstChunkSerial() override { return false; }
    bool lastChunkSerial() override { return true; }
    // The record is taken before the URL is returned, so running reflects the requests active as
    // this part's request is built.
    std::string getUrl(const std::string& url, int chunkNumber, bool isLast) override {
        std::lock_guard<std::mutex> lock(mutex_);
        partsAsked_.push_back(PartAsked{chunkNumber, isLast, upload != nullptr ? upload->getActiveWorkCount() : 0});
        return url + "?part=" + std::to_string(chunkNumber);
    }
    void addResponseHeader(int, vesk_http_status, const std::pair<std::string, std::string>&,
                           std::shared_ptr<VeskError>*) override {}
    // Fixed part size whatever length or hint is passed.
    unsigned long long getChunkSize(unsigned long long, unsigned long long) override { return kPartSize; }
    void getHeaders(vesk_chunk_type, const std::string&, const std::string&, unsigned int, HeaderList&) override {}
    bool uploadInitFinished(vesk_http_status, const UploadCacheData&, bool& completesTransfer) override {
        completesTransfer = false;
        return true;
    }
    bool setMD5Sum(const std::string&) override { return true; }
    bool getCloudProvider(const UploadCacheData&, std::string& name) override {
        name = "test";
        return true;
    }
    vesk_http_status filterUploadInitHttpStatus(vesk_http_status status) override { return status; }
    bool processChunks(std::string&, unsigned long long) override { return true; }

private:
    std::mutex mutex_;
    std::vector<PartAsked> partsAsked_;
};

// Makes the engine's uploads with LastPartAloneFraming, and keeps the last one made.
class LastPartAloneFactory : public TransferFactory {
public:
    using TransferFactory::TransferFactory;

    // Lets the base factory make the upload, then swaps in a fresh LastPartAloneFraming. The
    // upload owns the framing, while lastFraming_ only points at it and stays valid while the
    // upload lives.
    std::shared_ptr<WorkProvider> createUploadTransfer(VeskEngine& engine, vesk_http_verb verb, const char* url,
                                                       const char* filePath, vesk_transfer_type type,
                                                       vesk_priority priority, void* context) override {
        std::shared_ptr<WorkProvider> made =
            TransferFactory::createUploadTransfer(engine, verb, url, filePath, type, priority, context);
        auto framing = std::make_unique<LastPartAloneFraming>();
        framing->upload = dynamic_cast<Transfer*>(made.get());
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken before the move below, after which framing is empty.
        lastFraming_ = framing.get();
        lastUpload_ = std::dynamic_pointer_cast<ChunkedUpload>(made);
        lastUpload_->setMimeSourceFactoryForTest(std::move(framing));
        return made;
    }
    std::shared_ptr<ChunkedUpload> lastUpload() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastUpload_;
    }
    LastPartAloneFraming* lastFraming() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastFraming_;
    }
    // Drops the factory's references so the upload can be destroyed; the log test waits for the
    // line its destruction writes.
    void forgetLastUpload() {
        std::lock_guard<std::mutex> lock(mutex_);
        lastUpload_.reset();
        lastFraming_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::shared_ptr<ChunkedUpload> lastUpload_;
    LastPartAloneFraming* lastFraming_ = nullptr;
};

class ChunkedUploadResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        scene_ = std::make_shared<vesktest::RequestScene>();
        factory_ = std::make_shared<LastPartAloneFactory>(scene_->maker(), scene_->rangeMaker());
        VeskEngineParts parts = VeskEngineFactory::defaultParts();
        parts.transferFactory = factory_;
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        // Several workers from the start: while one part runs, others ask for the next.
        configuration.adaptiveStrategy = 0;
        configuration.minimumThreadCount = 1;
        configuration.maximumThreadCount = 4;
        engine_ = VeskEngineFactory::share(VeskEngineFactory::createEngineForTest(&configuration, parts));
        vesktest::TransferClientRecorder::registerAll(engine_);
        // The threshold equals one part, so the 5000-byte file written below is well over it.
        veskSetMultipartUploadThreshold(engine_, LastPartAloneFraming::kPartSize);
        path_ = (folder_ / "photo.jpg").string();
        testsupport::writeWholeFile(path_, std::string(5 * LastPartAloneFraming::kPartSize, 'p'));
    }
    void TearDown() override { veskDestroy(&engine_); }

    // Keeps what an earlier run left for resuming an upload of the file to `url`: its initialise
    // answer and the receipts of `parts` (numbered from 1).
    void leaveResumeRows(const std::string& url, const std::vector<int>& parts) {
        // Rows are keyed by file path and URL, so they only match an upload of this file to the
        // same URL. The stored provider "test" and part size match what LastPartAloneFraming
        // reports, and the stored md5 is taken from the file itself. An ASSERT failure here
        // returns only from this helper.
        std::shared_ptr<EngineResumeCache> cache = engine_->getResumeCache();
        ASSERT_NE(cache, nullptr);
        std::unique_ptr<DatasourcesCrossPlatform> file = DatasourcesFactory::create();
        file->addFile(nullptr, path_);
        const UploadRowKey key(path_, url);
        ASSERT_TRUE(cache->insertResponse(key, {"{\"upload\":1}", "test", LastPartAloneFraming::kPartSize},
                                          file->getMD5Sum(), nullptr));
        for (int part : parts) {
            ASSERT_TRUE(cache->insertUploadedChunkEtag(key, part, "etag" + std::to_string(part), nullptr));
        }
    }

    testsupport::ScopedHome home_;
    testsupport::TempDir folder_;
    std::string path_;
    std::shared_ptr<vesktest::RequestScene> scene_;
    std::shared_ptr<LastPartAloneFactory> factory_;
    vesk_engine_handle engine_;
};

// A resumed upload whose earlier run sent every part but the first and the last sends the first
// alone in its parallel phase and the last only once the first has ended, never beside it. The
// test plays the scheduler's part: it asks for work while the first part runs.
TEST_F(ChunkedUploadResumeTest, ThePartThatMustGoAloneIsNeverSkippedIntoTheParallelPhase) {
    const std::string url = "https://store.example/photo";
    // Cache parts are numbered from 1 and getUrl chunks from 0, so receipts 2, 3 and 4 cover
    // chunks 1–3. That leaves chunk 0, which may run in parallel, and chunk 4, the last, which
    // must wait.
    leaveResumeRows(url, {2, 3, 4});
    vesktest::AssertRecorder asserts;
    vesktest::TransferClientRecorder client;
    auto upload = std::dynamic_pointer_cast<ChunkedUpload>(factory_->createUploadTransfer(
        *engine_, VESK_HTTP_VERB_PUT, url.c_str(), path_.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &client));
    ASSERT_NE(upload, nullptr);
    // As a worker does: the transfer deletes the unit at its end.
    auto run = [&](Work* unit) {
        unit->startWork();
        upload->onFinish(unit);
    };
    Work* first = upload->getNextWork();
    ASSERT_NE(first, nullptr);
    // While the first part runs, a worker asks for more: the parts sent earlier are passed over,
    // and the last one waits for the first.
    ASSERT_EQ(upload->getNextWork(), nullptr);
    // startWork runs the part to its end on this thread, and onFinish then frees the unit.
    run(first);
    // Capped at 4 units so an upload that never finishes fails instead of looping forever.
    for (int units = 0; units < 4 && !upload->isFinished(); ++units) {
        Work* next = upload->getNextWork();
        ASSERT_NE(next, nullptr);
        run(next);
    }
    EXPECT_TRUE(upload->isFinished());
    const auto asked = factory_->lastFraming()->partsAsked();
    // Exactly two URLs were asked for, so the earlier-sent parts were never sent again.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].chunkNumber, 0);
    EXPECT_FALSE(asked[0].isLast);
    EXPECT_EQ(asked[1].chunkNumber, 4);
    EXPECT_TRUE(asked[1].isLast);
    // No other request was running when the last part's URL was built.
    EXPECT_EQ(asked[1].running, 0u);
    EXPECT_TRUE(asserts.failed().empty());
    EXPECT_EQ(upload->wasCancelledDueToError(), false);
    factory_->forgetLastUpload();
}

// The upload's lines about its resume rows and its states come at their levels.
TEST_F(ChunkedUploadResumeTest, ItsLinesComeAtTheirLevels) {
    vesktest::LogRecorder log;
    const std::string freshUrl = "https://store.example/fresh";
    const std::string resumedUrl = "https://store.example/resumed";
    leaveResumeRows(resumedUrl, {1, 2});
    for (const std::string& url : {freshUrl, resumedUrl}) {
        SCOPED_TRACE(url);
        vesktest::TransferClientRecorder client;
        unsigned long token = 0;
        ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path_.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0,
                             &client, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForFinal());
        EXPECT_EQ(client.completions(), 1) << client.errorMessage();
        std::shared_ptr<ChunkedUpload> upload = factory_->lastUpload();
        // Asked once it has finished, and a refusal that reaches it then.
        upload->getChunkType();
        upload->filterHttpStatus(401);
        factory_->forgetLastUpload();
        // With both the factory's and the test's references gone, the upload can be destroyed,
        // which logs the cache deletion. The log accumulates, so the count is 1 after the fresh
        // upload and 2 after the resumed one. It is polled rather than checked once.
        upload.reset();
        ASSERT_TRUE(testsupport::eventually([&] {
            return log.countLinesContaining("Delete the sqliteResumeTransfer cache for file : " + path_) ==
                   (url == freshUrl ? 1 : 2);
        }));
    }
    const struct {
        std::string text;
        vesk_log_level level;
    } rows[] = {
        {"Amazon s3 credentials not in sqliteResumeTransfer cache for file : " + path_, VESK_LOG_LEVEL_INFO},
        {"Md5Sum for file " + path_ + " from database ", VESK_LOG_LEVEL_INFO},
        {"Skip initialisation url for file : " + path_, VESK_LOG_LEVEL_WARN},
        {"2 chunks that are already uploaded for filepath " + path_, VESK_LOG_LEVEL_WARN},
        {"Finalization request constructed for file : " + path_, VESK_LOG_LEVEL_INFO},
        {"Unexpected upload state for chunked header selector: ", VESK_LOG_LEVEL_WARN},
        {"HttpRequest not success 401 for file " + path_, VESK_LOG_LEVEL_ERROR},
        {"Delete the sqliteResumeTransfer cache for file : " + path_, VESK_LOG_LEVEL_WARN},
        {"wasCancelled : 0", VESK_LOG_LEVEL_WARN},
        {"wasCancelledDueToError : 0", VESK_LOG_LEVEL_WARN},
        {"isResumabilityAllowed : 1", VESK_LOG_LEVEL_WARN},
        {"_isFinalizationRequestConstructed : 1", VESK_LOG_LEVEL_WARN},
    };
    // Each row's text must appear at least once across both uploads, and every line containing it
    // must carry that row's level.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        bool seen = false;
        for (const auto& line : log.lines()) {
            if (line.message.find(row.text) == std::string::npos) continue;
            seen = true;
            EXPECT_EQ(line.level, row.level) << line.message;
        }
        EXPECT_TRUE(seen);
    }
}

}  // namespace
}  // namespace vesk
