/*
 * Checks the requests that RequestFactory makes: a RequestWrapper around a VESKRequestCFNetwork
 * object, the answers such a request gives before it starts, and the copy it keeps of its range
 * and path. It also checks the neutral answers of a wrapper without an object and of a bare
 * VESKRequest, and that an unknown operation is rejected only when the request starts.
 */
#include "vesk/mac/RequestFactory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/TempDir.h"
#include "tests/vesk/mac/RequestTestTransfer.h"
#include "vesk/mac/RequestWrapper.h"
#include "vesk/mac/VESKRequest.h"
#include "vesk/mac/VESKRequestCFNetwork.h"

namespace {

using requesttest::RecordingCallbackHandler;
using requesttest::RequestTestTransfer;

std::unique_ptr<vesk::Request> make(const std::shared_ptr<RequestTestTransfer>& transfer,
                                    vesk::Request::OperationType operation, const std::string& path,
                                    const vesk::VeskNumberedRange* range = nullptr) {
    auto handler = std::make_shared<RecordingCallbackHandler>();
    vesk::Work* work =
        range ? vesk::RequestFactory::createRangeRequest(transfer, VESK_HTTP_VERB_GET, "http://127.0.0.1:1/x",
                                                         operation, path, *range, false, handler)
              : vesk::RequestFactory::createRequest(transfer, VESK_HTTP_VERB_GET, "http://127.0.0.1:1/x", operation,
                                                    path, false, handler);
    return std::unique_ptr<vesk::Request>(static_cast<vesk::Request*>(work));
}

TEST(RequestFactoryTest, RequestWithoutRangeAnswersTheEmptyRangeAndNothingYet) {
    testsupport::ScopedHome home;
    auto transfer = std::make_shared<RequestTestTransfer>();
    auto request = make(transfer, vesk::Request::OP_DOWNLOAD_TO_MEMORY, "");
    ASSERT_NE(request, nullptr);
    auto* wrapper = dynamic_cast<RequestWrapper*>(request.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<VESKRequestCFNetwork>(wrapper->requestObject()), nullptr);

    // Without a range the request still answers a range, the empty one: start 0, length 0, chunk
    // number -1.
    const vesk::VeskNumberedRange* range = request->numberedRange();
    EXPECT_EQ(range->startRange, 0u);
    EXPECT_EQ(range->length, 0u);
    EXPECT_EQ(range->chunkNumber, -1);
    EXPECT_EQ(request->lastReceivedError(), VESK_ERROR_NONE);
    EXPECT_EQ(request->lastReceivedStatusCode(), 0);
    EXPECT_EQ(request->getSourceLength(), 0u);
    EXPECT_FALSE(request->isFinished());
    // parentWorkProvider is the very transfer passed to the factory.
    EXPECT_EQ(request->parentWorkProvider(), transfer);
    EXPECT_FALSE(wrapper->requestObject()->inputFilePath.has_value());

    // getCachedResponseData leaves its argument as it was when nothing has been cached.
    std::string kept = "unchanged";
    request->getCachedResponseData(kept);
    EXPECT_EQ(kept, "unchanged");
}

TEST(RequestFactoryTest, RangeRequestKeepsACopyOfItsRangeAndPath) {
    testsupport::ScopedHome home;
    auto transfer = std::make_shared<RequestTestTransfer>();
    vesk::VeskNumberedRange range(100, 50, 3);
    auto request = make(transfer, vesk::Request::OP_DOWNLOAD_RANGE_TO_FILE, "/tmp/out.bin", &range);
    // Changing the caller's range after creation leaves the request's range at 100, 50, 3, which
    // shows the request holds its own copy.
    range.startRange = 7;
    EXPECT_EQ(request->numberedRange()->startRange, 100u);
    EXPECT_EQ(request->numberedRange()->length, 50u);
    EXPECT_EQ(request->numberedRange()->chunkNumber, 3);
    auto* wrapper = dynamic_cast<RequestWrapper*>(request.get());
    ASSERT_TRUE(wrapper->requestObject()->inputFilePath.has_value());
    EXPECT_EQ(*wrapper->requestObject()->inputFilePath, "/tmp/out.bin");
}

TEST(RequestFactoryTest, WrapperWithoutObjectAnswersNothing) {
    // A wrapper around no object: starting and stopping do nothing, and every query gives a zero,
    // false or null answer.
    RequestWrapper wrapper(nullptr);
    wrapper.startWork();
    wrapper.stopWork();
    EXPECT_FALSE(wrapper.isFinished());
    EXPECT_FALSE(wrapper.hasTimedOut());
    EXPECT_EQ(wrapper.parentWorkProvider(), nullptr);
    EXPECT_EQ(wrapper.lastReceivedStatusCode(), 0);
    EXPECT_EQ(wrapper.lastReceivedError(), VESK_ERROR_NONE);
    EXPECT_EQ(wrapper.numberedRange(), nullptr);
    EXPECT_EQ(wrapper.getSourceLength(), 0u);
    std::string kept = "same";
    wrapper.getCachedResponseData(kept);
    EXPECT_EQ(kept, "same");
}

TEST(RequestFactoryTest, BaseRequestObjectGivesTheDefaultAnswers) {
    VESKRequest base;
    // A bare VESKRequest reports itself finished, cancelled and timed out, with no status, length
    // or provider and a range whose chunk number is -1.
    EXPECT_TRUE(base.isFinished());
    EXPECT_TRUE(base.isCancelled());
    EXPECT_TRUE(base.hasTimedOut());
    EXPECT_EQ(base.getHttpStatus(), 0);
    EXPECT_EQ(base.getSourceLength(), 0u);
    EXPECT_EQ(base.parentWorkProvider(), nullptr);
    EXPECT_EQ(base.numberedRange()->chunkNumber, -1);
    EXPECT_EQ(base.token.load(), vesk::NOTHING_ASYNC_TOKEN);
}

TEST(RequestFactoryTest, OperationOutsideTheKnownTypesFailsWhenStartedNotWhenMade) {
    testsupport::ScopedHome home;
    auto transfer = std::make_shared<RequestTestTransfer>();
    // 9 is cast to an OperationType that the test treats as outside the known operations; the
    // factory still builds the request and hands the transfer no error.
    auto request = make(transfer, static_cast<vesk::Request::OperationType>(9), "");
    EXPECT_TRUE(transfer->errors.empty());
    // Starting it finishes it at once: the transfer receives a single VESK_ERROR_OPERATION_ERROR
    // whose message names the invalid operation, and the request keeps the same code as its last
    // error.
    request->startWork();
    EXPECT_TRUE(request->isFinished());
    ASSERT_EQ(transfer->errors.size(), 1u);
    EXPECT_EQ(transfer->errors[0]->getCode(), VESK_ERROR_OPERATION_ERROR);
    EXPECT_NE(transfer->errors[0]->getMessage().find("VESKRequest cannot start - invalid operation specified"),
              std::string::npos);
    EXPECT_EQ(request->lastReceivedError(), VESK_ERROR_OPERATION_ERROR);
}

}  // namespace
