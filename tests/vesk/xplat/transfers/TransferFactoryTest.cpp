/*
 * Checks that the transfer factory builds each kind of transfer with the expected concrete class,
 * its own callback handler and the arguments it was given. Tests reach the factory and engine
 * through a scripted engine, and TransferClientRecorder serves as each transfer's client context
 * so its counters show which callbacks arrived. The last test runs every public start operation
 * and accepts either a transfer that was made or a refusal as NOT_IMPLEMENTED, whichever the
 * factory shows for that kind.
 */
#include "vesk/xplat/transfers/TransferFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/vesk/xplat/transfers/ScriptedFactoryEngine.h"
#include "tests/vesk/xplat/transfers/TransferClientRecorder.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/transfers/ChunkedDownload.h"
#include "vesk/xplat/transfers/SerialTransfer.h"

namespace {

using vesktest::TransferClientRecorder;

class TransferFactoryTest : public ::testing::Test {
protected:
    // home_ is declared before made_, so the scoped home exists before the engine is made and,
    // since members are destroyed in reverse order, outlives it.
    testsupport::ScopedHome home_;
    vesktest::ScriptedFactoryEngine made_;
    // These bind to members of made_, which is declared first and so is built before they bind;
    // they stay valid as long as the fixture does.
    std::shared_ptr<vesk::TransferFactory>& factory_ = made_.factory;
    vesk_engine_handle& engine_ = made_.engine;
};

// Each request gets its own recorder as context; dynamic_pointer_cast yields null if the factory
// made some other class, which the ASSERT_NE lines then stop on.
TEST_F(TransferFactoryTest, EachSendRequestHasItsOwnHandlerAndContext) {
    TransferClientRecorder first;
    TransferClientRecorder second;
    auto a = std::dynamic_pointer_cast<vesk::SerialTransfer>(
        factory_->createSendRequestTransfer(*engine_, VESK_HTTP_VERB_GET, "https://a.example/", 0, false, &first));
    auto b = std::dynamic_pointer_cast<vesk::SerialTransfer>(
        factory_->createSendRequestTransfer(*engine_, VESK_HTTP_VERB_POST, "https://b.example/", 1, true, &second));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Distinct handlers are what keep one transfer's callbacks from reaching the other client's
    // recorder.
    EXPECT_NE(a->getCallbackHandler(), b->getCallbackHandler());
    EXPECT_EQ(a->getUrl(), "https://a.example/");
    EXPECT_FALSE(a->shouldRequestCompression());
    EXPECT_TRUE(b->shouldRequestCompression());

    // Cancelling one reaches only its own client.
    EXPECT_EQ(a->cancel(false), VESK_ERROR_NONE);
    // Each work is started and then reported through onFinish; the counts below show that a's
    // cancellation reached only first and b's completion reached only second.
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

// The three download operations make chunked downloads, each with its own handler: the memory
// forms without a file, the range form with its range, the file form with its path.
TEST_F(TransferFactoryTest, DownloadKindsAreChunkedDownloads) {
    TransferClientRecorder client;
    // The file path lies inside the scoped home set up by the fixture.
    const std::string file = (home_.path() / "download-file").string();
    auto memory = std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadToMemoryTransfer(
        *engine_, "http://127.0.0.1:1/a", VESK_TRANSFER_TYPE_DEFAULT, 0, &client));
    auto ranged = std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadRangeToMemoryTransfer(
        *engine_, "http://127.0.0.1:1/b", 1000, 5000, VESK_TRANSFER_TYPE_CHUNKED, 1, &client));
    auto toFile = std::dynamic_pointer_cast<vesk::ChunkedDownload>(factory_->createDownloadTransfer(
        *engine_, "http://127.0.0.1:1/c", file.c_str(), VESK_TRANSFER_TYPE_SERIAL, 2, 12345, &client));
    ASSERT_NE(memory, nullptr);
    ASSERT_NE(ranged, nullptr);
    ASSERT_NE(toFile, nullptr);
    EXPECT_NE(memory->getCallbackHandler(), ranged->getCallbackHandler());
    EXPECT_NE(ranged->getCallbackHandler(), toFile->getCallbackHandler());
    EXPECT_EQ(memory->getAbsoluteFilePath(), "");
    EXPECT_FALSE(memory->isRangeTransfer());
    EXPECT_TRUE(ranged->isRangeTransfer());
    // The range form keeps start 1000 and length 5000 exactly as given, so its second number is a
    // length, not an end offset of 5000.
    EXPECT_EQ(ranged->getRequestRange().startRange, 1000u);
    EXPECT_EQ(ranged->getRequestRange().length, 5000u);
    EXPECT_EQ(ranged->getPriority(), 1);
    EXPECT_EQ(toFile->getAbsoluteFilePath(), file);
    EXPECT_EQ(toFile->getTransferType(), VESK_TRANSFER_TYPE_SERIAL);
    EXPECT_EQ(toFile->getUrl(), "http://127.0.0.1:1/c");
}

// Every start operation either makes its transfer, or, for a kind this build does not make yet,
// is refused with VESK_ERROR_NOT_IMPLEMENTED and token 0 without a failed assertion. Which kinds
// are made is not pinned here: a kind that comes to be made still passes.
TEST_F(TransferFactoryTest, EveryKindIsMadeOrRefusedAsNotImplemented) {
    // Both request body callbacks report a length of zero, giving the upload rows an empty body.
    veskRegisterRequestBodyCallback(
        engine_, [](vesk_engine_handle, uint64_t, void*, uint64_t* length, uint64_t, void*) { *length = 0; },
        [](vesk_engine_handle, uint64_t* length, void*) { *length = 0; });
    const char* const url = "https://a.example/";
    const std::string file = (home_.path() / "transfer-file").string();
    const char* const path = file.c_str();
    // Each row pairs a direct factory call, used only to learn whether the kind is made, with the
    // public start operation for the same kind.
    const struct {
        const char* name;
        std::function<bool(vesk::TransferFactory&, vesk::VeskEngine&, void*)> makes;
        std::function<vesk_error(void*, unsigned long*)> start;
    } rows[] = {
        {"download to memory",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createDownloadToMemoryTransfer(e, url, VESK_TRANSFER_TYPE_DEFAULT, 0, c) != nullptr;
         },
         [&](void* c, unsigned long* t) {
             return veskDownloadToMemory(engine_, url, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t);
         }},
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
         [&](void* c, unsigned long* t) {
             return veskDownload(engine_, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, c, t);
         }},
        {"upload a file",
         [&](vesk::TransferFactory& f, vesk::VeskEngine& e, void* c) {
             return f.createUploadTransfer(e, VESK_HTTP_VERB_PUT, url, path, VESK_TRANSFER_TYPE_DEFAULT, 0, c) !=
                    nullptr;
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
        // The factory's answer decides which outcome the start operation must give, so the test
        // follows the build without fixing a list of made kinds.
        const bool made = row.makes(*factory_, *engine_, &client);
        vesktest::AssertRecorder asserts;
        // The token starts at 5 rather than 0, so in the refused branch a 0 shows that the call
        // itself wrote it.
        unsigned long token = 5;
        const vesk_error result = row.start(&client, &token);
        if (made) {
            EXPECT_EQ(result, VESK_ERROR_NONE);
            EXPECT_NE(token, 0u);
            // Cancelling at once lets the made transfer end quickly; waitForFinal counts a
            // completion, error or cancellation, whichever arrives first within its 10 second
            // default.
            veskCancel(engine_, token);
            EXPECT_TRUE(client.waitForFinal());
        } else {
            EXPECT_EQ(result, VESK_ERROR_NOT_IMPLEMENTED);
            EXPECT_EQ(token, 0u);
        }
        // The recorder is made just before the start call, so an empty list means no assertion
        // failed during the start, the cancel or the wait of this row.
        EXPECT_EQ(asserts.failed(), std::vector<std::string>{});
    }
}

}  // namespace
