#include "vesk/xplat/MemorySink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/vesk/FakeVeskEngine.h"
#include "vesk/xplat/engine/ClientCallbackHandler.h"
#include "vesk/xplat/DataSinkFactory.h"

namespace vesk {
namespace {

struct Block {
    uint64_t offset;
    std::string bytes;
    bool operator==(const Block& other) const { return offset == other.offset && bytes == other.bytes; }
};

void responseBody(vesk_engine_handle, uint64_t offset, const void* data, uint64_t length, void* context) {
    static_cast<std::vector<Block>*>(context)->push_back({offset, std::string(static_cast<const char*>(data), length)});
}

class MemorySinkTest : public ::testing::Test {
protected:
    std::unique_ptr<DataSink> sinkAt(uint64_t startOffset) {
        engine_->registry().registerResponseBodyCallback(&responseBody);
        auto handler = std::make_shared<ClientCallbackHandler>(engine_.get(), engine_->getCallbackRegistry(), &blocks_);
        return DataSinkFactory::NewMemorySink(handler, startOffset);
    }

    std::shared_ptr<vesktest::FakeVeskEngine> engine_ = std::make_shared<vesktest::FakeVeskEngine>();
    std::vector<Block> blocks_;
};

TEST_F(MemorySinkTest, ReportsEachBlockAtItsOffset) {
    struct Step {
        const char* data;  // null: a null pointer
        uint64_t length;
        bool reset;        // resetRange before the block
    };
    struct Row {
        const char* name;
        uint64_t start;
        std::vector<Step> steps;
        std::vector<Block> expected;
    };
    const Row rows[] = {
        {"from zero", 0, {{"abc", 3, false}, {"de", 2, false}}, {{0, "abc"}, {3, "de"}}},
        {"from 1000, then reset to 0", 1000, {{"abc", 3, false}, {"xy", 2, true}, {"z", 1, false}},
         {{1000, "abc"}, {0, "xy"}, {2, "z"}}},
        {"empty and null blocks move nothing", 5, {{"", 0, false}, {nullptr, 4, false}, {"q", 1, false}}, {{5, "q"}}},
        {"offset near the top of the range", UINT64_MAX - 3, {{"abc", 3, false}}, {{UINT64_MAX - 3, "abc"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        blocks_.clear();
        auto sink = sinkAt(row.start);
        for (const auto& step : row.steps) {
            if (step.reset) {
                sink->resetRange();
            }
            sink->putData(step.data, step.length);
        }
        sink->haveFinished();
        EXPECT_EQ(blocks_, row.expected);
        std::string body = "untouched";
        sink->getData(body);
        EXPECT_EQ(body, "untouched");
    }
}

}  // namespace
}  // namespace vesk
