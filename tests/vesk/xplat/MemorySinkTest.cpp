/*
 * Checks the memory sink, which passes each body block straight to the client's response-body
 * callback and keeps no copy of it. Each test registers responseBody on the engine's registry and
 * builds a handler whose context is blocks_. It then makes a sink at a start offset or over a
 * range, so every block the sink reports lands in blocks_ and can be compared with the expected
 * list. The first test follows how offsets advance and reset; the second checks that a block
 * crossing a range's end throws and reaches no client.
 */
#include "vesk/xplat/MemorySink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "tests/support/vesk/FakeVeskEngine.h"
#include "vesk/xplat/DataSinkFactory.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"

namespace vesk {
namespace {

// One reported block: the offset the sink gave and a copy of its bytes; operator== lets EXPECT_EQ
// compare whole vectors of them.
struct Block {
    uint64_t offset;
    std::string bytes;
    bool operator==(const Block& other) const { return offset == other.offset && bytes == other.bytes; }
};

// The context is the blocks_ vector handed to the handler, so each call appends the offset and
// `length` bytes copied from data.
void responseBody(vesk_engine_handle, uint64_t offset, const void* data, uint64_t length, void* context) {
    static_cast<std::vector<Block>*>(context)->push_back({offset, std::string(static_cast<const char*>(data), length)});
}

// One putData call in a scripted row.
struct SinkStep {
    const char* data;  // null: a null pointer
    uint64_t length;
    bool reset;  // resetRange before the block
};

class MemorySinkTest : public ::testing::Test {
protected:
    // The callback is registered before the handler is built so that the handler's registry holds
    // it, and blocks_ is the context, so reports land in this fixture.
    std::unique_ptr<DataSink> sinkAt(uint64_t startOffset) {
        engine_->registry().registerResponseBodyCallback(&responseBody);
        auto handler = std::make_shared<ClientCallbackHandler>(engine_.get(), engine_->getCallbackRegistry(), &blocks_);
        return DataSinkFactory::NewMemorySink(handler, startOffset);
    }

    std::shared_ptr<vesktest::FakeVeskEngine> engine_ = std::make_shared<vesktest::FakeVeskEngine>();
    std::vector<Block> blocks_;
};

TEST_F(MemorySinkTest, ReportsEachBlockAtItsOffset) {
    struct Row {
        const char* name;
        uint64_t start;
        std::vector<SinkStep> steps;
        std::vector<Block> expected;
    };
    // Offsets advance by each block's length and a reset restarts them at 0: in the second row abc
    // goes to 1000, the reset puts xy at 0, and z follows at 2. Empty and null blocks report
    // nothing and leave the offset at 5 for q. A 3-byte block at UINT64_MAX - 3 is still reported
    // where it starts.
    const Row rows[] = {
        {"from zero", 0, {{"abc", 3, false}, {"de", 2, false}}, {{0, "abc"}, {3, "de"}}},
        {"from 1000, then reset to 0",
         1000,
         {{"abc", 3, false}, {"xy", 2, true}, {"z", 1, false}},
         {{1000, "abc"}, {0, "xy"}, {2, "z"}}},
        {"empty and null blocks move nothing", 5, {{"", 0, false}, {nullptr, 4, false}, {"q", 1, false}}, {{5, "q"}}},
        {"offset near the top of the range", UINT64_MAX - 3, {{"abc", 3, false}}, {{UINT64_MAX - 3, "abc"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // blocks_ is shared by all rows, so it is cleared and each row sees only its own reports.
        blocks_.clear();
        auto sink = sinkAt(row.start);
        for (const auto& step : row.steps) {
            if (step.reset) {
                sink->resetRange();
            }
            sink->putData(step.data, step.length);
        }
        // haveFinished adds no report of its own, since the expected lists hold only the data
        // blocks.
        sink->haveFinished();
        EXPECT_EQ(blocks_, row.expected);
        // getData must leave the string untouched, because the sink keeps nothing to return.
        std::string body = "untouched";
        sink->getData(body);
        EXPECT_EQ(body, "untouched");
    }
}

// A ranged body reaches the client only inside its range: the block that would cross the end
// raises VESK_ERROR_TOO_MUCH_DATA and reaches nobody; a reset makes the body the whole resource
// again.
TEST_F(MemorySinkTest, ABlockPastTheRangeEndRaisesAndReachesNobody) {
    struct Row {
        const char* name;
        VeskRange range;
        std::vector<SinkStep> steps;
        // Only the last step may throw; every earlier step must succeed.
        bool raises;  // on the last step
        std::vector<Block> expected;
    };
    // The range {10, 5} ends at 15: abc takes 10 to 13 and de fills it exactly, but def would
    // reach 16, so it throws and only abc is reported. A length of 0 sets no end. A reset lifts
    // the 2-byte end, so wxyz goes to 0 in full.
    const Row rows[] = {
        {"fills the range exactly", {10, 5}, {{"abc", 3, false}, {"de", 2, false}}, false, {{10, "abc"}, {13, "de"}}},
        {"one byte past the end", {10, 5}, {{"abc", 3, false}, {"def", 3, false}}, true, {{10, "abc"}}},
        {"a first block longer than the range", {0, 2}, {{"abc", 3, false}}, true, {}},
        {"no length: no end", {7, 0}, {{"abcdef", 6, false}}, false, {{7, "abcdef"}}},
        {"a range ending at the top of the offsets",
         {UINT64_MAX - 3, 3},
         {{"abc", 3, false}, {"d", 1, false}},
         true,
         {{UINT64_MAX - 3, "abc"}}},
        {"a reset lifts the end", {10, 2}, {{"ab", 2, false}, {"wxyz", 4, true}}, false, {{10, "ab"}, {0, "wxyz"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        blocks_.clear();
        engine_->registry().registerResponseBodyCallback(&responseBody);
        auto handler = std::make_shared<ClientCallbackHandler>(engine_.get(), engine_->getCallbackRegistry(), &blocks_);
        // This is the same setup as sinkAt, but the sink is built over a VeskRange instead of a
        // start offset.
        auto sink = DataSinkFactory::NewMemorySink(handler, row.range);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const SinkStep& step = row.steps[i];
            if (step.reset) {
                sink->resetRange();
            }
            if (row.raises && i + 1 == row.steps.size()) {
                try {
                    sink->putData(step.data, step.length);
                    // Reached only if putData returned normally for a block that should have been
                    // refused.
                    ADD_FAILURE() << "no error for a block past the range";
                } catch (const platform::ErrorException& e) {
                    // Any other exception type escapes the catch and fails the test.
                    EXPECT_EQ(e.error().code(), VESK_ERROR_TOO_MUCH_DATA);
                }
            } else {
                sink->putData(step.data, step.length);
            }
        }
        EXPECT_EQ(blocks_, row.expected);
    }
}

}  // namespace
}  // namespace vesk
