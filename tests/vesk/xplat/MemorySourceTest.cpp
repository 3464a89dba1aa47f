/*
 * Checks the memory source, which pulls a request body from the client through two registered
 * callbacks: contentLength for the announced size and requestBody for bytes at a given offset.
 * Client is the context for both callbacks and records every offset asked and how often the length
 * is asked. handlerFor registers the callbacks and binds a handler to one client. The tests cover
 * reading in slices, a client that delivers nothing, a client that reports more than it copied,
 * and a source built without a handler.
 */
#include "vesk/xplat/MemorySource.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/vesk/FakeVeskEngine.h"
#include "vesk/xplat/DataSourceFactory.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"

namespace vesk {
namespace {

// The client of these tests: announces a length and serves its body from any offset, at most
// `slice` bytes per call (0 bytes when `stall` is set).
struct Client {
    std::string body;
    uint64_t announced = 0;
    // The most bytes one requestBody call copies.
    uint64_t slice = UINT64_MAX;
    bool stall = false;
    // Lets a test make the client report more bytes than it copied.
    uint64_t overclaim = 0;  // added to the count the client reports
    int lengthCalls = 0;
    std::vector<uint64_t> offsets;
};

// Counts its calls so that a test can see the source asks the length only once.
void contentLength(vesk_engine_handle, uint64_t* length, void* context) {
    auto* client = static_cast<Client*>(context);
    ++client->lengthCalls;
    *length = client->announced;
}

// Copies the smallest of maximum, slice and the bytes left after offset; for example, body 20,
// slice 6, offset 18 and maximum 8 give 2. With stall set, or at or past the end of the body, it
// copies nothing. The count it reports adds overclaim on top.
void requestBody(vesk_engine_handle, uint64_t offset, void* buffer, uint64_t* length, uint64_t maximum, void* context) {
    auto* client = static_cast<Client*>(context);
    client->offsets.push_back(offset);
    uint64_t n = 0;
    if (!client->stall && offset < client->body.size()) {
        n = std::min<uint64_t>({maximum, client->slice, client->body.size() - offset});
        std::memcpy(buffer, client->body.data() + offset, n);
    }
    *length = n + client->overclaim;
}

class MemorySourceTest : public ::testing::Test {
protected:
    std::shared_ptr<ClientCallbackHandler> handlerFor(Client& client) {
        engine_->registry().registerRequestBodyCallback(&requestBody, &contentLength);
        return std::make_shared<ClientCallbackHandler>(engine_.get(), engine_->getCallbackRegistry(), &client);
    }

    std::shared_ptr<vesktest::FakeVeskEngine> engine_ = std::make_shared<vesktest::FakeVeskEngine>();
};

TEST_F(MemorySourceTest, AsksTheLengthOnceAndReadsTheBodyInSlices) {
    Client client;
    client.body = "0123456789abcdefghij";
    client.announced = client.body.size();
    client.slice = 6;
    auto source = DataSourceFactory::NewMemorySource(handlerFor(client));
    EXPECT_EQ(source->getLength(), 20u);
    EXPECT_EQ(source->getContentType(), "application/octet-stream");
    EXPECT_EQ(source->getMD5Sum(), "");

    std::string got;
    char buffer[8];
    // The source decides when to stop; the ASSERT_LT on recorded offsets ends the loop if the
    // source never advances.
    while (source->hasMoreData()) {
        // Starts at a value no read would give, so the test sees getData overwrite it.
        uint64_t n = 99;
        ASSERT_TRUE(source->getData(buffer, sizeof buffer, n));
        ASSERT_LE(n, 6u);
        got.append(buffer, n);
        ASSERT_LT(client.offsets.size(), 10u);
    }
    EXPECT_EQ(got, client.body);
    EXPECT_EQ(source->getLengthProvided(), 20u);
    // Each request starts where the last delivery ended; the fourth gets the last 2 bytes.
    EXPECT_EQ(client.offsets, (std::vector<uint64_t>{0, 6, 12, 18}));
    EXPECT_EQ(source->getLength(), 20u);
    // getLength was called twice, yet the client was asked only once.
    EXPECT_EQ(client.lengthCalls, 1);
}

TEST_F(MemorySourceTest, ABufferIsZeroedAndANothingDeliveredLeavesThePosition) {
    Client client;
    client.body = "abc";
    client.announced = 3;
    client.stall = true;
    auto source = DataSourceFactory::NewMemorySource(handlerFor(client));
    char buffer[5];
    std::memset(buffer, 'x', sizeof buffer);
    uint64_t n = 42;
    EXPECT_TRUE(source->getData(buffer, sizeof buffer, n));
    EXPECT_EQ(n, 0u);
    // The buffer is zeroed even though 0 bytes were delivered.
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(5, '\0'));
    EXPECT_TRUE(source->hasMoreData());
    // Nothing was delivered, so the position stays at 0 and more data is still due.
    EXPECT_EQ(source->getLengthProvided(), 0u);
    std::string message = "kept";
    // No error is reported, and the message is left as it was.
    EXPECT_FALSE(source->lastError(message));
    EXPECT_EQ(message, "kept");
}

TEST_F(MemorySourceTest, AClientClaimingMoreThanTheBufferIsHeldToTheBuffer) {
    Client client;
    client.body = "abcd";
    client.announced = 4;
    client.overclaim = 1000;
    auto source = DataSourceFactory::NewMemorySource(handlerFor(client));
    char buffer[4];
    uint64_t n = 0;
    EXPECT_TRUE(source->getData(buffer, sizeof buffer, n));
    // The client claimed 1004 bytes, but the count is held to the 4-byte buffer.
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(source->getLengthProvided(), 4u);
}

TEST_F(MemorySourceTest, WithoutAHandlerItAssertsAndDeliversNothing) {
    // Static so that the captureless lambda below can reach it.
    static std::vector<std::string> asserted;
    asserted.clear();
    veskSetAssertCallback([](bool condition, const char* text) {
        if (!condition) {
            asserted.push_back(text);
        }
    });
    // Built directly, because a null handler is the case under test.
    MemorySource source(nullptr);
    char buffer[4];
    uint64_t n = 7;
    EXPECT_TRUE(source.getData(buffer, sizeof buffer, n));
    EXPECT_EQ(n, 0u);
    // A null buffer raises the second assertion and still returns true.
    EXPECT_TRUE(source.getData(nullptr, 4, n));
    // Cleared so that later tests do not record into this vector.
    veskSetAssertCallback(nullptr);
    EXPECT_EQ(asserted, (std::vector<std::string>{"_callbackHandler.get()", "dataBuffer"}));
    EXPECT_FALSE(source.hasMoreData());
}

}  // namespace
}  // namespace vesk
