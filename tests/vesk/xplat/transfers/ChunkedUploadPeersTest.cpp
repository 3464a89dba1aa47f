// Uploads through the flat interface into the real stores: the stand-in storage and sync services
// in front of s3rver (behind its signature check) and azurite. The stored object must be the
// source's bytes, each S3 part's entity tag the MD5 of its range, and no log line, at TRACE, may
// carry a key, a token, a signature or a SAS.
#include "vesk/xplat/transfers/ChunkedUpload.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/crypto/Sha256.h"
#include "tests/support/CloudStorePeers.h"
#include "tests/support/Eventually.h"
#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/EngineRequestClient.h"
#include "tests/support/vesk/LogRecorder.h"
#include "tests/support/vesk/PseudoRandomBytes.h"
#include "tests/support/vesk/RecordingVeskClient.h"
#include "tests/support/vesk/RequestBodyCallbacks.h"
#include "tests/support/vesk/ResumeCacheTestSupport.h"
#include "vesk/xplat/SqliteResumeCache.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/BaseDirConfig.h"

namespace vesk {
namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kPartSize = 5 * kMiB;  // the services' smallest part, above the 2 MiB default

std::string sha256Hex(const std::string& bytes) {
    const std::array<uint8_t, 32> digest = platform::crypto::sha256(bytes);
    std::string hex;
    char two[3];
    for (uint8_t b : digest) {
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

// A transfer's client: the recorded callbacks plus the server type it names, what it does when a
// part request asks for its headers, whether it retries failed parts, and its paused callbacks.
struct UploadClient : vesktest::RecordingVeskClient {
    vesk_server_type serverType = VESK_SERVER_TYPE_STORAGE_SERVICE;
    // Runs on the worker that builds a request of this type and chunk number (UINT32_MAX: not a part).
    std::function<void(vesk_chunk_type, uint32_t)> onRequest;
    bool retryParts = false;
    std::atomic<int> retries{0};
    std::atomic<int> paused{0};
    // What the request-body callbacks serve to an upload from memory.
    std::string requestBody;

    static UploadClient& of(void* context) { return *static_cast<UploadClient*>(context); }
    static void registerAll(const vesk_engine_handle& engine) {
        vesktest::RecordingVeskClient::registerCallbacks(engine);
        vesktest::registerRequestBodyCallbacks<UploadClient>(engine);
        veskRegisterSetServerTypeCallback(engine, [](vesk_engine_handle, vesk_server_type* type, void* context) {
            *type = of(context).serverType;
        });
        veskRegisterAddChunkHeaderCallback(engine, [](vesk_engine_handle, vesk_chunk_type type, const char*,
                                                      uint32_t chunkNumber, vesk_pair*, uint32_t, uint32_t* count,
                                                      void* context) {
            *count = 0;
            if (of(context).onRequest) of(context).onRequest(type, chunkNumber);
        });
        veskRegisterChunkErrorRetryCallback(engine, [](vesk_engine_handle, vesk_chunk_type, uint32_t, vesk_error,
                                                       vesk_http_status, const char*, void* context) {
            if (!of(context).retryParts) return 0;
            ++of(context).retries;
            return 1;
        });
        veskRegisterPausedCallback(engine, [](vesk_engine_handle, void* context) { ++of(context).paused; });
    }
};

struct Flow {
    const char* name;
    const char* service;  // "storage" or "sync"
    const char* store;    // "s3" or "azure"
    uint64_t size;
    const char* query;  // added to the service URL
    // The service requests for the key, as "kind:length" in order ("sync:5" ...).
    std::vector<std::string> serviceRequests;
    // The transfer's verb; the parts go to the store with PUT whatever it is.
    vesk_http_verb verb = VESK_HTTP_VERB_PUT;
};

// The stores and the service serve every case of a suite; each case uses its own keys, and the
// gate's faults are cleared before each.
class UploadPeersFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sharedPeers_ = new testsupport::CloudStorePeers(); }
    static void TearDownTestSuite() {
        delete sharedPeers_;
        sharedPeers_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(peers_.started()) << peers_.failure();
        gate("/.gate/faults");
        makeEngine();
        ASSERT_NE(engine_, nullptr);
    }

    // An engine of the default configuration, given explicitly: that is what opens the resume
    // database.
    void makeEngine() {
        vesk_configuration configuration = VESKUtils::configInit(nullptr);
        configuration.useNSURLSession = sessionStack_ ? 1 : 0;
        configuration.defaultTimeout = kTimeoutSeconds;
        if (chunkSize_ != 0) configuration.chunkSize = chunkSize_;
        engine_ = veskCreate(&configuration);
        UploadClient::registerAll(engine_);
    }
    void TearDown() override {
        if (engine_ != nullptr) veskDestroy(&engine_);
        gate("/.gate/faults");
        gate("/.gate/release");
    }

    // Parts from `part` on wait at the gate until letPartsGo(), however long the test takes.
    void holdPartsFrom(int part) { gate("/.gate/faults?holdFromPart=" + std::to_string(part)); }
    // New parts go straight through, and those held go on.
    void letPartsGo() {
        gate("/.gate/faults");
        gate("/.gate/release");
    }

    std::string writeSource(const std::string& name, const std::string& bytes) {
        const std::string path = (files_.path() / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // A control request to the signature gate in front of s3rver, for this test's bucket; its answer's body.
    std::string gate(const std::string& pathAndQuery) {
        return reader_.send(VESK_HTTP_VERB_GET, peers_.gateUrl(pathAndQuery), {})->body;
    }

    // What the service saw for `key`, as "kind:length" entries; a finalise request, whose body is
    // the list of parts, as "kind:FINAL", with the receipts it listed in `receipts`.
    std::vector<std::string> serviceRequests(const std::string& store, const std::string& key,
                                             std::vector<std::string>* receipts = nullptr) {
        auto seen = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/seen/" + store + "/" + key), {});
        std::vector<std::string> out;
        rapidjson::Document document;
        document.Parse(seen->body.c_str());
        if (!document.IsArray()) return out;
        for (const auto& entry : document.GetArray()) {
            const std::string kind = entry["kind"].GetString();
            const bool finalise = kind == "sync-finalize" ||
                                  (entry["mode"].IsString() && std::string(entry["mode"].GetString()) == "finalize");
            out.push_back(kind + ":" + (finalise ? std::string("FINAL") : std::to_string(entry["length"].GetInt64())));
            if (finalise && receipts != nullptr && entry["tags"].IsArray()) {
                for (const auto& tag : entry["tags"].GetArray())
                    receipts->push_back(tag.IsString() ? tag.GetString() : "");
            }
        }
        return out;
    }

    // After the upload of `data` under `key` as `flow` says: it completed, the store holds `data`,
    // the service saw the flow's requests, the finalise request listed `parts` receipts, each (on S3)
    // the MD5 of its `partSize` bytes, and no log line carries a secret.
    void expectStored(UploadClient& client, const Flow& flow, const std::string& key, const std::string& data,
                      size_t parts, uint64_t partSize) {
        ASSERT_TRUE(client.waitForEnd()) << peers_.logs();
        ASSERT_EQ(client.events.back(), "completion") << client.error << " " << client.errorText << "\n"
                                                      << peers_.logs();

        auto object =
            reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/" + std::string(flow.store) + "/" + key), {});
        ASSERT_EQ(object->status, 200);
        EXPECT_EQ(object->body.size(), data.size());
        EXPECT_EQ(sha256Hex(object->body), sha256Hex(data));
        std::vector<std::string> receipts;
        EXPECT_EQ(serviceRequests(flow.store, key, &receipts), flow.serviceRequests);
        EXPECT_EQ(receipts.size(), parts);
        if (std::string(flow.store) == "s3") {
            // The store's receipt for each part, as the finalise request listed it.
            for (size_t part = 0; part < receipts.size(); ++part) {
                SCOPED_TRACE(part);
                EXPECT_EQ(receipts[part], VESKUtils::stringMD5(data.substr(part * partSize, partSize), false));
            }
        }

        // Every request of a framed upload names the file (the initialise and finalise requests too),
        // and none of them is refused by an assertion.
        EXPECT_EQ(asserts_.failed(), std::vector<std::string>{});

        for (const auto& line : log_.lines()) {
            for (const std::string& secret : {peers_.s3SecretKey(), peers_.s3SessionToken(), std::string("Signature="),
                                              std::string("sig="), std::string("X-Amz-Credential")}) {
                ASSERT_FALSE(secret.empty());
                EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
            }
        }
    }

    // Starts a storage-service upload of `path` to S3 under `key`.
    unsigned long startUpload(UploadClient& client, const std::string& key, const std::string& path,
                              const std::string& query = std::string()) {
        unsigned long token = 0;
        const std::string url = uploadUrl(key, query);
        EXPECT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0,
                             &client, &token),
                  VESK_ERROR_NONE);
        return token;
    }

    // The URL of a storage-service upload to S3 under `key`.
    std::string uploadUrl(const std::string& key, const std::string& query = std::string()) {
        return peers_.serviceUrl("/storage/s3/" + key + query);
    }

    // The initialise answer the resume cache keeps for `path` sent to `url` once every engine is
    // gone.
    static vesk::UploadCacheData resumeRow(const std::string& path, const std::string& url) {
        vesk::SqliteResumeCache cache(BaseDirConfig::initBaseDir("").c_str(), false);
        UploadCacheData record;
        cache.getResponse(UploadRowKey(path, url), record);
        return record;
    }

    // A part held at the gate is silent for as long as its test holds it: the engine's time-out
    // (30 s by default) must not end it meanwhile on a loaded machine, so it is far beyond any
    // test's run here; only a fault reaches it.
    static constexpr uint32_t kTimeoutSeconds = 600;

    static testsupport::CloudStorePeers* sharedPeers_;
    testsupport::ScopedHome home_;
    testsupport::CloudStorePeers& peers_ = *sharedPeers_;
    testsupport::TempDir files_;
    vesktest::LogRecorder log_{VESK_LOG_LEVEL_TRACE};
    vesktest::AssertRecorder asserts_;
    vesktest::EngineRequestClient reader_;
    vesk_engine_handle engine_ = nullptr;
    // The engine's requests go through the session stack instead of the stream stack.
    bool sessionStack_ = false;
    // The configured chunk size of the next engine made; 0 keeps the default.
    uint64_t chunkSize_ = 0;
};

testsupport::CloudStorePeers* UploadPeersFixture::sharedPeers_ = nullptr;

enum class Stack { Stream, Session };

// Every flow runs on both network stacks.
class ChunkedUploadPeersTest : public UploadPeersFixture,
                               public ::testing::WithParamInterface<std::tuple<Flow, Stack>> {
protected:
    void SetUp() override {
        sessionStack_ = std::get<1>(GetParam()) == Stack::Session;
        UploadPeersFixture::SetUp();
    }
    // Each stack's case has keys of its own: the service keeps what it saw of a key for the suite.
    static std::string stackName() { return std::get<1>(GetParam()) == Stack::Session ? "_Session" : "_Stream"; }
};

TEST_P(ChunkedUploadPeersTest, TheStoredObjectIsTheSource) {
    const Flow& flow = std::get<0>(GetParam());
    const std::string key = std::string("e2e/") + flow.name + stackName();
    const std::string data = vesktest::pseudoRandomBytes(flow.size, 2463534242u + static_cast<uint32_t>(flow.size));
    const std::string path = writeSource(flow.name, data);

    UploadClient client;
    client.serverType =
        std::string(flow.service) == "storage" ? VESK_SERVER_TYPE_STORAGE_SERVICE : VESK_SERVER_TYPE_SYNC_SERVICE;
    unsigned long token = 0;
    const std::string url =
        peers_.serviceUrl("/" + std::string(flow.service) + "/" + flow.store + "/" + key + flow.query);
    ASSERT_EQ(veskUpload(engine_, flow.verb, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token),
              VESK_ERROR_NONE);
    const bool multipart = flow.serviceRequests.size() > 1;
    expectStored(client, flow, key, data, multipart ? (data.size() + kPartSize - 1) / kPartSize : 0u, kPartSize);
}

// veskUploadFromMemory takes no transfer type: the body from the client's callbacks travels as one
// part (or whole, in the sync service's initialise request at or below the threshold).
TEST_P(ChunkedUploadPeersTest, AnUploadFromMemoryStoresTheClientsBody) {
    const Flow& flow = std::get<0>(GetParam());
    const std::string key = std::string("memory/") + flow.name + stackName();
    UploadClient client;
    client.requestBody = vesktest::pseudoRandomBytes(flow.size, 1597334677u + static_cast<uint32_t>(flow.size));
    client.serverType =
        std::string(flow.service) == "storage" ? VESK_SERVER_TYPE_STORAGE_SERVICE : VESK_SERVER_TYPE_SYNC_SERVICE;
    unsigned long token = 0;
    const std::string url =
        peers_.serviceUrl("/" + std::string(flow.service) + "/" + flow.store + "/" + key + flow.query);
    ASSERT_EQ(veskUploadFromMemory(engine_, flow.verb, url.c_str(), 0, &client, &token), VESK_ERROR_NONE);
    const bool multipart = flow.serviceRequests.size() > 1;
    expectStored(client, flow, key, client.requestBody, multipart ? 1u : 0u, client.requestBody.size());
}

INSTANTIATE_TEST_SUITE_P(
    Stores, ChunkedUploadPeersTest,
    ::testing::Combine(
        ::testing::Values(
            Flow{"storage_s3_12MiB", "storage", "s3", 12 * kMiB, "", {"storage:0", "storage:FINAL"}},
            Flow{"storage_azure_12MiB", "storage", "azure", 12 * kMiB, "", {"storage:0", "storage:FINAL"}},
            Flow{"storage_s3_1byte", "storage", "s3", 1, "", {"storage:0", "storage:FINAL"}},
            Flow{"storage_azure_1byte", "storage", "azure", 1, "", {"storage:0", "storage:FINAL"}},
            Flow{"sync_s3_12MiB", "sync", "s3", 12 * kMiB, "", {"sync:0", "sync-finalize:FINAL"}},
            Flow{"sync_azure_12MiB", "sync", "azure", 12 * kMiB, "", {"sync:0", "sync-finalize:FINAL"}},
            Flow{"sync_s3_1byte", "sync", "s3", 1, "", {"sync:1"}},
            Flow{"sync_azure_1byte", "sync", "azure", 1, "", {"sync:1"}},
            Flow{"sync_s3_at_threshold", "sync", "s3", 5 * kMiB, "", {"sync:" + std::to_string(5 * kMiB)}},
            Flow{"sync_s3_over_threshold", "sync", "s3", 5 * kMiB + 1, "", {"sync:0", "sync-finalize:FINAL"}},
            Flow{"sync_s3_413_on_the_whole_body", "sync", "s3", 1, "?whole=refuse", {"sync:1", "sync-finalize:FINAL"}},
            Flow{"sync_azure_413_on_the_whole_body",
                 "sync",
                 "azure",
                 1,
                 "?whole=refuse",
                 {"sync:1", "sync-finalize:FINAL"}},
            Flow{
                "storage_s3_POST", "storage", "s3", 12 * kMiB, "", {"storage:0", "storage:FINAL"}, VESK_HTTP_VERB_POST},
            Flow{"storage_azure_PATCH",
                 "storage",
                 "azure",
                 12 * kMiB,
                 "",
                 {"storage:0", "storage:FINAL"},
                 VESK_HTTP_VERB_PATCH},
            Flow{"sync_s3_PATCH", "sync", "s3", 12 * kMiB, "", {"sync:0", "sync-finalize:FINAL"}, VESK_HTTP_VERB_PATCH},
            Flow{"sync_azure_POST",
                 "sync",
                 "azure",
                 12 * kMiB,
                 "",
                 {"sync:0", "sync-finalize:FINAL"},
                 VESK_HTTP_VERB_POST}),
        ::testing::Values(Stack::Stream, Stack::Session)),
    [](const ::testing::TestParamInfo<std::tuple<Flow, Stack>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) == Stack::Session ? "_Session" : "_Stream");
    });

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

using ChunkedUploadFaultsPeersTest = UploadPeersFixture;

const std::string& twelveMiB() {
    static const std::string data = vesktest::pseudoRandomBytes(12 * kMiB, 88172645u);
    return data;
}

TEST_F(ChunkedUploadFaultsPeersTest, AFileTouchedBeforeTheFinaliseStepEndsWithError31AndNoFinalise) {
    const std::string path = writeSource("touched", twelveMiB());
    UploadClient client;
    client.onRequest = [&](vesk_chunk_type type, uint32_t chunkNumber) {
        if (type == VESK_CHUNK_TYPE_CHUNK && chunkNumber == 2) {
            // Same size, a modification time far from the one the upload began with.
            struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
            ASSERT_EQ(utimes(path.c_str(), times), 0);
        }
    };
    startUpload(client, "faults/touched", path);
    ASSERT_TRUE(client.waitForEnd());
    EXPECT_EQ(client.events.back(), "error");
    EXPECT_EQ(client.error, VESK_ERROR_FILE_MODIFIED_DURING_UPLOAD);
    EXPECT_NE(client.errorText.find("Detected a file modification during upload: "), std::string::npos);
    EXPECT_EQ(serviceRequests("s3", "faults/touched"), (std::vector<std::string>{"storage:0"}));
    veskDestroy(&engine_);
    EXPECT_TRUE(resumeRow(path, uploadUrl("faults/touched")).response.empty());
}

TEST_F(ChunkedUploadFaultsPeersTest, A503OnAPartIsSentAgainWhenTheClientRetriesAndTheUploadCompletes) {
    const std::string path = writeSource("retried", twelveMiB());
    gate("/.gate/faults?fail503=1");
    UploadClient client;
    client.retryParts = true;
    startUpload(client, "faults/retried", path);
    ASSERT_TRUE(client.waitForEnd());
    ASSERT_EQ(client.events.back(), "completion") << client.errorText;
    EXPECT_EQ(client.retries.load(), 1);
    std::vector<std::string> receipts;
    EXPECT_EQ(serviceRequests("s3", "faults/retried", &receipts),
              (std::vector<std::string>{"storage:0", "storage:FINAL"}));
    ASSERT_EQ(receipts.size(), 3u);
    for (size_t part = 0; part < receipts.size(); ++part) {
        EXPECT_EQ(receipts[part], VESKUtils::stringMD5(twelveMiB().substr(part * kPartSize, kPartSize), false));
    }
    auto object = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/s3/faults/retried"), {});
    EXPECT_EQ(sha256Hex(object->body), sha256Hex(twelveMiB()));
}

TEST_F(ChunkedUploadFaultsPeersTest, AClientCancelBeforeTheFinaliseKeepsTheResumeRowsAndAfterItRemovesThem) {
    const struct {
        const char* name;
        vesk_chunk_type cancelAt;  // the request whose start lets the test cancel
        const char* query;
        bool rowsKept;
    } rows[] = {
        {"while the parts travel", VESK_CHUNK_TYPE_CHUNK, "", true},
        {"while the finalise request waits", VESK_CHUNK_TYPE_FINALISE, "?finaliseHold=1", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (engine_ == nullptr) makeEngine();
        // The parts, or the finalise request, wait until the cancel has come, however late it comes.
        if (row.cancelAt == VESK_CHUNK_TYPE_CHUNK) holdPartsFrom(1);
        const std::string key = std::string("faults/cancel-") + (row.rowsKept ? "parts" : "finalise");
        const std::string path = writeSource(row.rowsKept ? "cancel-parts" : "cancel-finalise", twelveMiB());
        UploadClient client;
        std::atomic<bool> reached{false};
        client.onRequest = [&](vesk_chunk_type type, uint32_t) {
            if (type == row.cancelAt) reached = true;
        };
        const unsigned long token = startUpload(client, key, path, row.query);
        ASSERT_TRUE(testsupport::eventually([&] { return reached.load(); }, std::chrono::seconds(30)));
        EXPECT_EQ(veskCancel(engine_, token), VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForEnd());
        EXPECT_EQ(client.events.back(), "cancellation");
        veskDestroy(&engine_);
        letPartsGo();
        const UploadCacheData record = resumeRow(path, uploadUrl(key, row.query));
        EXPECT_EQ(!record.response.empty(), row.rowsKept);
        EXPECT_EQ(record.cloudProvider, row.rowsKept ? "aws" : "");
    }
}

TEST_F(ChunkedUploadFaultsPeersTest, AnUploadThatCannotResumeKeepsNoReceiptsInTheResumeCache) {
    // Transfer type 0 with chunked uploads off: resumable transfers are configured, but this upload
    // keeps no initialise answer, so its receipts would have no row to belong to.
    const std::string path = writeSource("not-resumable", twelveMiB());
    UploadClient client;
    unsigned long token = 0;
    const std::string url = peers_.serviceUrl("/storage/s3/faults/not-resumable");
    ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_DEFAULT, 0, &client,
                         &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(client.waitForEnd());
    ASSERT_EQ(client.events.back(), "completion") << client.errorText;
    std::vector<std::string> receipts;
    EXPECT_EQ(serviceRequests("s3", "faults/not-resumable", &receipts),
              (std::vector<std::string>{"storage:0", "storage:FINAL"}));
    EXPECT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(log_.matching("could not be stored in the resume cache").empty());
    EXPECT_TRUE(log_.matching("Constraints not passed").empty());
}

TEST_F(ChunkedUploadFaultsPeersTest, APauseDuringTheLastPartResumesAndCompletes) {
    const std::string path = writeSource("paused", twelveMiB());
    holdPartsFrom(3);
    UploadClient client;
    std::atomic<bool> lastPartStarted{false};
    client.onRequest = [&](vesk_chunk_type type, uint32_t chunkNumber) {
        if (type == VESK_CHUNK_TYPE_CHUNK && chunkNumber == 2) lastPartStarted = true;
    };
    const unsigned long token = startUpload(client, "faults/paused", path);
    ASSERT_TRUE(testsupport::eventually([&] { return lastPartStarted.load(); }, std::chrono::seconds(30)));
    EXPECT_EQ(veskPause(engine_, token), VESK_ERROR_NONE);
    // The last part was held until the pause came; the pause may wait for the part to end.
    letPartsGo();
    ASSERT_TRUE(testsupport::eventually([&] { return client.paused.load() == 1; }, std::chrono::seconds(30)));
    unsigned long resumed = 0;
    ASSERT_EQ(veskResume(engine_, token, &client, &resumed), VESK_ERROR_NONE);
    ASSERT_TRUE(client.waitForEnd());
    ASSERT_EQ(client.events.back(), "completion") << client.errorText;
    EXPECT_EQ(client.paused.load(), 1);
    std::vector<std::string> receipts;
    EXPECT_EQ(serviceRequests("s3", "faults/paused", &receipts),
              (std::vector<std::string>{"storage:0", "storage:FINAL"}));
    EXPECT_EQ(receipts.size(), 3u);
    auto object = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/s3/faults/paused"), {});
    EXPECT_EQ(sha256Hex(object->body), sha256Hex(twelveMiB()));
}

}  // namespace
}  // namespace vesk

extern char** environ;

namespace vesk {
namespace {

constexpr const char* kChildUrl = "VESK_RESUME_CHILD_URL";
constexpr const char* kChildPath = "VESK_RESUME_CHILD_PATH";

// The first run of the resumed upload, in a process of its own that the test kills: it starts the
// upload and waits for the end that never comes. Skipped unless a test started it.
TEST(ChunkedUploadResumeChild, UploadsUntilKilled) {
    const char* url = std::getenv(kChildUrl);
    const char* path = std::getenv(kChildPath);
    if (url == nullptr || path == nullptr) GTEST_SKIP() << "started only by ResumesAfterTheUploaderWasKilled";
    vesk_configuration configuration = VESKUtils::configInit(nullptr);
    vesk_engine_handle engine = veskCreate(&configuration);
    UploadClient::registerAll(engine);
    UploadClient client;
    unsigned long token = 0;
    ASSERT_EQ(veskUpload(engine, VESK_HTTP_VERB_PUT, url, path, VESK_TRANSFER_TYPE_CHUNKED, 0, &client, &token),
              VESK_ERROR_NONE);
    client.waitForEnd();
    ADD_FAILURE() << "the upload ended before the test killed it";
}

using ChunkedUploadResumePeersTest = UploadPeersFixture;

std::vector<int> acknowledgedParts(const std::string& json) {
    std::vector<int> parts;
    rapidjson::Document document;
    document.Parse(json.c_str());
    if (document.IsArray()) {
        for (const auto& part : document.GetArray()) parts.push_back(part.GetInt());
    }
    return parts;
}

TEST_F(ChunkedUploadResumePeersTest, ResumesAfterTheUploaderWasKilledSendingOnlyTheMissingParts) {
    const std::string key = "resume/killed";
    const std::string path = writeSource("killed", twelveMiB());
    const std::string url = peers_.serviceUrl("/storage/s3/" + key);
    const size_t partsBefore = acknowledgedParts(gate("/.gate/parts")).size();
    // Part 1 goes through; parts 2 and 3 wait at the gate until the uploader is gone.
    holdPartsFrom(2);

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.push_back(std::string(kChildUrl) + "=" + url);
    environment.push_back(std::string(kChildPath) + "=" + path);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = "--gtest_filter=ChunkedUploadResumeChild.*";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t child = -1;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);

    // Killed once part 1 is acknowledged and its receipt kept.
    const bool partOneKept = testsupport::eventually(
        [&] {
            SqliteResumeCache cache(BaseDirConfig::initBaseDir("").c_str(), false);
            std::vector<std::pair<int, std::string>> receipts;
            cache.getUploadedChunksEtags(UploadRowKey(path, url), receipts);
            return receipts.size() == 1;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(20));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(partOneKept);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The gate has seen the end of every connection of the killed uploader (each part it had sent
    // is dropped) before the parts may go on.
    ASSERT_TRUE(testsupport::eventually([&] { return gate("/.gate/pending") == R"({"pending":0})"; },
                                        std::chrono::seconds(60), std::chrono::milliseconds(20)));
    letPartsGo();

    UploadClient client;
    unsigned long token = 0;
    ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &client,
                         &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(client.waitForEnd());
    ASSERT_EQ(client.events.back(), "completion") << client.errorText << "\n" << peers_.logs();

    // One initialise request (the first run's), then the finalise listing all three parts.
    std::vector<std::string> receipts;
    EXPECT_EQ(serviceRequests("s3", key, &receipts), (std::vector<std::string>{"storage:0", "storage:FINAL"}));
    ASSERT_EQ(receipts.size(), 3u);
    for (size_t part = 0; part < receipts.size(); ++part) {
        EXPECT_EQ(receipts[part], VESKUtils::stringMD5(twelveMiB().substr(part * kPartSize, kPartSize), false));
    }
    // The store got part 1 from the first run and only parts 2 and 3 from the second.
    const std::vector<int> all = acknowledgedParts(gate("/.gate/parts"));
    ASSERT_GE(all.size(), partsBefore);
    const std::multiset<int> acknowledged(all.begin() + static_cast<long>(partsBefore), all.end());
    EXPECT_EQ(acknowledged, (std::multiset<int>{1, 2, 3}));
    auto object = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/s3/" + key), {});
    EXPECT_EQ(sha256Hex(object->body), sha256Hex(twelveMiB()));
}

}  // namespace
}  // namespace vesk

namespace vesk {
namespace {

// Uploads whose resume rows an earlier or a parallel upload of the same file left or holds, on
// both network stacks. Whatever the rows say, the committed object is the file's bytes at the
// destination the upload named.
class ChunkedUploadRowsPeersTest : public UploadPeersFixture, public ::testing::WithParamInterface<Stack> {
protected:
    void SetUp() override {
        sessionStack_ = GetParam() == Stack::Session;
        UploadPeersFixture::SetUp();
    }
    std::string keyFor(const std::string& name) const {
        return "rows/" + name + (GetParam() == Stack::Session ? "_Session" : "_Stream");
    }

    // The count of part receipts the resume database holds, whoever they belong to.
    static long receiptsKept() {
        resumetest::Database db(BaseDirConfig::initBaseDir("") + "/" + SqliteResumeCache::DATABASE_NAME +
                                SqliteResumeCache::DATABASE_EXTENSION);
        return db.count("UploadChunkStatus");
    }

    // Starts the upload of `path` to `url`, lets its first part through and holds the others at the
    // gate, and cancels it once the first part's receipt is kept: the rows a later run resumes from.
    void cancelAfterTheFirstReceipt(const std::string& url, const std::string& path) {
        holdPartsFrom(2);
        const long before = receiptsKept();
        UploadClient client;
        unsigned long token = 0;
        ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0,
                             &client, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(testsupport::eventually([&] { return receiptsKept() == before + 1; }, std::chrono::seconds(60),
                                            std::chrono::milliseconds(20)));
        EXPECT_EQ(veskCancel(engine_, token), VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForEnd());
        EXPECT_EQ(client.events.back(), "cancellation");
        letPartsGo();
    }

    // Uploads `path` to `url` whole and expects the store to hold `data` under `key`, each S3 part's
    // receipt the MD5 of its `partSize` bytes, and the service to have seen `serviceSaw` for `key`.
    void expectUploaded(const std::string& url, const std::string& path, const std::string& key,
                        const std::string& data, uint64_t partSize, const std::vector<std::string>& serviceSaw) {
        UploadClient client;
        unsigned long token = 0;
        ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0,
                             &client, &token),
                  VESK_ERROR_NONE);
        ASSERT_TRUE(client.waitForEnd());
        ASSERT_EQ(client.events.back(), "completion") << client.errorText << "\n" << peers_.logs();
        std::vector<std::string> receipts;
        EXPECT_EQ(serviceRequests("s3", key, &receipts), serviceSaw);
        ASSERT_EQ(receipts.size(), (data.size() + partSize - 1) / partSize);
        for (size_t part = 0; part < receipts.size(); ++part) {
            SCOPED_TRACE(part);
            EXPECT_EQ(receipts[part], VESKUtils::stringMD5(data.substr(part * partSize, partSize), false));
        }
        auto object = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/s3/" + key), {});
        ASSERT_EQ(object->status, 200);
        EXPECT_EQ(object->body.size(), data.size());
        EXPECT_EQ(sha256Hex(object->body), sha256Hex(data));
    }
};

TEST_P(ChunkedUploadRowsPeersTest, AFileSentToAnotherDestinationStartsAfreshThereAndKeepsTheFirstOnesRows) {
    const std::string path = writeSource("f.bin", twelveMiB());
    const std::string keyA = keyFor("destination-a");
    const std::string keyB = keyFor("destination-b");
    cancelAfterTheFirstReceipt(uploadUrl(keyA), path);

    expectUploaded(uploadUrl(keyB), path, keyB, twelveMiB(), kPartSize, {"storage:0", "storage:FINAL"});
    // The first destination got only its initialise request, and its rows wait for its resume.
    EXPECT_EQ(serviceRequests("s3", keyA), (std::vector<std::string>{"storage:0"}));
    veskDestroy(&engine_);
    EXPECT_EQ(resumeRow(path, uploadUrl(keyA)).cloudProvider, "aws");
    EXPECT_TRUE(resumeRow(path, uploadUrl(keyB)).response.empty());
}

TEST_P(ChunkedUploadRowsPeersTest, AResumeWithAnotherPartSizeStartsAfresh) {
    const std::string data = vesktest::pseudoRandomBytes(20 * kMiB, 521288629u);
    const std::string path = writeSource("resized.bin", data);
    const std::string key = keyFor("resized");
    veskDestroy(&engine_);
    chunkSize_ = 6 * kMiB;
    makeEngine();
    cancelAfterTheFirstReceipt(uploadUrl(key), path);
    veskDestroy(&engine_);

    chunkSize_ = 8 * kMiB;
    makeEngine();
    // A second initialise request: the first run's parts were cut at another size.
    expectUploaded(uploadUrl(key), path, key, data, 8 * kMiB, {"storage:0", "storage:0", "storage:FINAL"});
}

TEST_P(ChunkedUploadRowsPeersTest, ASecondUploadOfOneFileAtOnceCompletesWithoutRowsAndLeavesTheFirstOnesRows) {
    const std::string path = writeSource("twice.bin", twelveMiB());
    const std::string key = keyFor("twice");
    const std::string url = uploadUrl(key);
    // The first upload's later parts wait at the gate until the first is cancelled, after the
    // second upload, however long that takes.
    holdPartsFrom(2);
    const long before = receiptsKept();
    UploadClient first;
    unsigned long firstToken = 0;
    ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &first,
                         &firstToken),
              VESK_ERROR_NONE);
    ASSERT_TRUE(testsupport::eventually([&] { return receiptsKept() == before + 1; }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(20)));
    // New parts (the second upload's) go straight through; the first's stay held. The gate decides
    // a part's hold once its signature is checked, so the hold is cleared only when it holds both
    // of the first's: a part still in its check would meet the cleared faults and go through.
    ASSERT_TRUE(testsupport::eventually([&] { return gate("/.gate/held") == "[2,3]"; }, std::chrono::seconds(60),
                                        std::chrono::milliseconds(20)));
    gate("/.gate/faults");

    UploadClient second;
    unsigned long token = 0;
    ASSERT_EQ(veskUpload(engine_, VESK_HTTP_VERB_PUT, url.c_str(), path.c_str(), VESK_TRANSFER_TYPE_CHUNKED, 0, &second,
                         &token),
              VESK_ERROR_NONE);
    ASSERT_TRUE(second.waitForEnd());
    ASSERT_EQ(second.events.back(), "completion") << second.errorText;
    EXPECT_FALSE(log_.matching("this one goes on without resume rows").empty());
    // The first upload, still waiting for its parts, keeps its answer and its receipt.
    {
        SqliteResumeCache cache(BaseDirConfig::initBaseDir("").c_str(), false);
        UploadCacheData record;
        cache.getResponse(UploadRowKey(path, url), record);
        EXPECT_EQ(record.cloudProvider, "aws");
        std::set<int> parts;
        cache.getChunksUploaded(UploadRowKey(path, url), parts);
        EXPECT_EQ(parts, (std::set<int>{1}));
    }
    std::vector<std::string> receipts;
    EXPECT_EQ(serviceRequests("s3", key, &receipts),
              (std::vector<std::string>{"storage:0", "storage:0", "storage:FINAL"}));
    EXPECT_EQ(receipts.size(), 3u);
    auto object = reader_.send(VESK_HTTP_VERB_GET, peers_.serviceUrl("/object/s3/" + key), {});
    ASSERT_EQ(object->status, 200);
    EXPECT_EQ(sha256Hex(object->body), sha256Hex(twelveMiB()));

    // The service keeps one upload per key, so the first one cannot finalise after the second:
    // the client cancels it, and its rows stay for its resume.
    EXPECT_EQ(veskCancel(engine_, firstToken), VESK_ERROR_NONE);
    ASSERT_TRUE(first.waitForEnd());
    EXPECT_EQ(first.events.back(), "cancellation");
    veskDestroy(&engine_);
    EXPECT_EQ(resumeRow(path, url).cloudProvider, "aws");
}

INSTANTIATE_TEST_SUITE_P(Stacks, ChunkedUploadRowsPeersTest, ::testing::Values(Stack::Stream, Stack::Session),
                         [](const ::testing::TestParamInfo<Stack>& info) {
                             return info.param == Stack::Session ? "Session" : "Stream";
                         });

}  // namespace
}  // namespace vesk
