#include "vesk/xplat/transfers/ChunkedUpload.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "vesk/xplat/SourceFactories/MimeSourceFactory.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/core/VESKUtils.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/transfers/TransferFactory.h"

namespace vesk {
namespace {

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

    std::shared_ptr<ChunkedUpload> upload(vesk_transfer_type type, const std::string& path = "/photos/a.jpg") {
        return std::dynamic_pointer_cast<ChunkedUpload>(factory_->createUploadTransfer(
            *engine_, VESK_HTTP_VERB_PUT, "https://svc/up", path.c_str(), type, 0, nullptr));
    }

    testsupport::ScopedHome home_;
    std::shared_ptr<vesktest::RequestScene> scene_;
    std::shared_ptr<TransferFactory> factory_;
    vesk_engine_handle engine_;
};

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
        transfer->processHeaders({{"content-md5", "Q2xpZW50"}, {"X-Other", "1"}}, out);
        EXPECT_EQ(out.size(), row.kept ? 2u : 1u);
        EXPECT_EQ(out.back(), (std::pair<std::string, std::string>{"X-Other", "1"}));
        if (row.framing && !row.kept) {
            MimeSourceFactory::HeaderList framing;
            transfer->getMimeSourceFactory()->getHeaders(VESK_CHUNK_TYPE_FINALISE, "", "https://svc/fin", 0, framing);
            ASSERT_FALSE(framing.empty());
            EXPECT_EQ(framing.front(), (std::pair<std::string, std::string>{"Content-MD5", "Q2xpZW50"}));
        }
    }
}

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
        transfer->setContentLength(row.length);
        transfer->initMimeSourceFactory(row.serverType);
        EXPECT_EQ(transfer->isChunkingAllowed(), row.chunking);
        EXPECT_EQ(transfer->calculateChunkSize(), row.chunkSize);
        EXPECT_EQ(transfer->getChunkType(), VESK_CHUNK_TYPE_SERIAL);
    }
}

}  // namespace
}  // namespace vesk
