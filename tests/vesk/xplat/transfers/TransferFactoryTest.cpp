#include "vesk/xplat/transfers/TransferFactory.h"

#include <gtest/gtest.h>

#include <memory>

#include "tests/support/TempDir.h"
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

TEST_F(TransferFactoryTest, ChunkedKindsAreNotMadeYet) {
    int context = 0;
    EXPECT_EQ(factory_->createDownloadToMemoryTransfer(*engine_, "https://a.example/", VESK_TRANSFER_TYPE_DEFAULT, 0,
                                                       &context),
              nullptr);
    EXPECT_EQ(factory_->createDownloadRangeToMemoryTransfer(*engine_, "https://a.example/", 0, 10,
                                                            VESK_TRANSFER_TYPE_DEFAULT, 0, &context),
              nullptr);
    EXPECT_EQ(factory_->createUploadFromMemoryTransfer(*engine_, VESK_HTTP_VERB_PUT, "https://a.example/", 0, &context),
              nullptr);
    EXPECT_EQ(factory_->createDownloadTransfer(*engine_, "https://a.example/", "/tmp/x", VESK_TRANSFER_TYPE_DEFAULT, 0,
                                               -1, &context),
              nullptr);
    EXPECT_EQ(factory_->createUploadTransfer(*engine_, VESK_HTTP_VERB_PUT, "https://a.example/", "/tmp/x",
                                             VESK_TRANSFER_TYPE_DEFAULT, 0, &context),
              nullptr);
}

}  // namespace
