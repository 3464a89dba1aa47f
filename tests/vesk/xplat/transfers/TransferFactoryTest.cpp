#include "vesk/xplat/transfers/TransferFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>
#include <string>
#include <functional>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedRequest.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/transfers/SerialTransfer.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"
#include "vesk/xplat/api/vesk.h"

namespace {

using vesktest::RequestScene;
using vesktest::TransferClientRecorder;

class TransferFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        scene_ = std::make_shared<RequestScene>();
        factory_ = std::make_shared<vesk::TransferFactory>(scene_->maker());
        vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts();
        parts.transferFactory = factory_;
        engine_ = vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(nullptr, parts));
        TransferClientRecorder::registerAll(engine_);
    }
    void TearDown() override { veskDestroy(&engine_); }

    testsupport::ScopedHome home_;
    std::shared_ptr<RequestScene> scene_;
    std::shared_ptr<vesk::TransferFactory> factory_;
    vesk_engine_handle engine_;
};

TEST_F(TransferFactoryTest, EachSendRequestHasItsOwnHandlerAndContext) {
    TransferClientRecorder first;
    TransferClientRecorder second;
    auto a = std::dynamic_pointer_cast<vesk::SerialTransfer>(
        factory_->createSendRequestTransfer(*engine_, VESK_HTTP_VERB_GET, "https://a.example/", 0, false, &first));
    auto b = std::dynamic_pointer_cast<vesk::SerialTransfer>(
        factory_->createSendRequestTransfer(*engine_, VESK_HTTP_VERB_POST, "https://b.example/", 1, true, &second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a->getCallbackHandler(), b->getCallbackHandler());
    EXPECT_EQ(a->getUrl(), "https://a.example/");
    EXPECT_FALSE(a->shouldRequestCompression());
    EXPECT_TRUE(b->shouldRequestCompression());

    // Cancelling one reaches only its own client.
    EXPECT_EQ(a->cancel(false), VESK_ERROR_NONE);
    vesk::Work* endA = a->getNextWork();
    vesk::Work* requestB = b->getNextWork();
    endA->startWork();
    requestB->startWork();
    a->onFinish(endA);
    b->onFinish(requestB);
    EXPECT_EQ(first.cancellations(), 1);
    EXPECT_EQ(first.completions(), 0);
    EXPECT_EQ(second.completions(), 1);
    EXPECT_EQ(second.cancellations(), 0);
}

// Every start operation either makes its transfer, or, for a kind this build does not make yet,
// is refused with VESK_ERROR_NOT_IMPLEMENTED and token 0 without a failed assertion. Which kinds
// are made is not pinned here: a kind that comes to be made still passes.
TEST_F(TransferFactoryTest, EveryKindIsMadeOrRefusedAsNotImplemented) {
    veskRegisterRequestBodyCallback(
        engine_, [](vesk_engine_handle, uint64_t, void*, uint64_t* length, uint64_t, void*) { *length = 0; },
        [](vesk_engine_handle, uint64_t* length, void*) { *length = 0; });
    const char* const url = "https://a.example/";
    const std::string file = (home_.path() / "transfer-file").string();
    const char* const path = file.c_str();
    const struct {
        const char* name;
        std::function<bool(vesk::TransferFactory&, vesk::VeskEngine&, void*)> makes;
        std::function<vesk_error(void*, unsigned long*)> start;
    } rows[] = {
        {"download to memory",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createDownloadToMemoryTransfer(e, url, VESK_TRANSFER_TYPE_DEFAULT, 0, c) != nullptr;
         },
         [&](void* c, unsigned long* t) { return veskDownloadToMemory(engine_, url, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t); }},
        {"download a range to memory",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createDownloadRangeToMemoryTransfer(e, url, 0, 10, VESK_TRANSFER_TYPE_DEFAULT, 0, c) != nullptr;
         },
         [&](void* c, unsigned long* t) {
             return veskDownloadRangeToMemory(engine_, url, 0, 10, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t);
         }},
        {"upload from memory",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createUploadFromMemoryTransfer(e, VESK_HTTP_VERB_PUT, url, 0, c) != nullptr;
         },
         [&](void* c, unsigned long* t) { return veskUploadFromMemory(engine_, VESK_HTTP_VERB_PUT, url, 0, c, t); }},
        {"download to a file",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createDownloadTransfer(e, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, -1, c) != nullptr;
         },
         [&](void* c, unsigned long* t) { return veskDownload(engine_, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t); }},
        {"upload a file",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createUploadTransfer(e, VESK_HTTP_VERB_PUT, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, c) != nullptr;
         },
         [&](void* c, unsigned long* t) {
             return veskUpload(engine_, VESK_HTTP_VERB_PUT, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t);
         }},
        {"send a request",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createSendRequestTransfer(e, VESK_HTTP_VERB_GET, url, 0, false, c) != nullptr;
         },
         [&](void* c, unsigned long* t) { return veskSendRequest(engine_, VESK_HTTP_VERB_GET, url, 0, 0, c, t); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TransferClientRecorder client;
        const bool made = row.makes(*factory_, *engine_, &client);
        vesktest::AssertRecorder asserts;
        unsigned long token = 5;
        const vesk_error result = row.start(&client, &token);
        if (made) {
            EXPECT_EQ(result, VESK_ERROR_NONE);
            EXPECT_NE(token, 0u);
            veskCancel(engine_, token);
            EXPECT_TRUE(client.waitForFinal());
        } else {
            EXPECT_EQ(result, VESK_ERROR_NOT_IMPLEMENTED);
            EXPECT_EQ(token, 0u);
        }
        EXPECT_EQ(asserts.failed(), std::vector<std::string>{});
    }
}

}  // namespace
