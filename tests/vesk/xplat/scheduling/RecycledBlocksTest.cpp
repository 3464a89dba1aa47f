#include "vesk/xplat/scheduling/RecycledBlocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <list>
#include <vector>

namespace {

using vesk::RecycledBlocks;

// A node-sized block given back is the one the next request of that size gets, in last-in order.
TEST(RecycledBlocksTest, AGivenBackBlockIsHandedOutAgain) {
    RecycledBlocks blocks;
    void* first = blocks.take(48);
    void* second = blocks.take(48);
    ASSERT_NE(first, second);
    blocks.give(first, 48);
    blocks.give(second, 48);
    EXPECT_EQ(blocks.keptCount(), 2u);
    EXPECT_EQ(blocks.take(48), second);
    EXPECT_EQ(blocks.take(48), first);
    EXPECT_EQ(blocks.keptCount(), 0u);
    blocks.give(first, 48);
    blocks.give(second, 48);
}

// Only blocks of the size first asked for are kept; the others go back to the heap at once, and a
// request of another size never gets a kept block.
TEST(RecycledBlocksTest, BlocksOfAnotherSizeAreNotKept) {
    struct Case {
        const char* name;
        std::size_t otherBytes;
    };
    const Case cases[] = {{"smaller", 16}, {"one larger", 49}, {"much larger", 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecycledBlocks blocks;
        void* node = blocks.take(48);
        void* other = blocks.take(c.otherBytes);
        blocks.give(other, c.otherBytes);
        EXPECT_EQ(blocks.keptCount(), 0u);
        blocks.give(node, 48);
        EXPECT_EQ(blocks.keptCount(), 1u);
        void* again = blocks.take(c.otherBytes);
        EXPECT_NE(again, node);
        EXPECT_EQ(blocks.keptCount(), 1u);
        blocks.give(again, c.otherBytes);
    }
}

// At most kKept blocks are held back: one over, and the last one given back is freed instead.
TEST(RecycledBlocksTest, KeepsAtMostTheLimitAndFreesTheRest) {
    RecycledBlocks blocks;
    std::vector<void*> taken;
    for (std::size_t i = 0; i < RecycledBlocks::kKept + 1; ++i) {
        taken.push_back(blocks.take(48));
    }
    for (std::size_t i = 0; i < RecycledBlocks::kKept; ++i) {
        blocks.give(taken[i], 48);
        EXPECT_EQ(blocks.keptCount(), i + 1);
    }
    blocks.give(taken.back(), 48);
    EXPECT_EQ(blocks.keptCount(), RecycledBlocks::kKept);
    // What is handed out again is what was kept, never the block freed past the limit.
    EXPECT_EQ(blocks.take(48), taken[RecycledBlocks::kKept - 1]);
    blocks.give(taken[RecycledBlocks::kKept - 1], 48);
}

// A node container drawing on it reuses its nodes' memory across erase and insert, and arrays
// (more than one object) pass straight to the heap.
TEST(RecycledBlocksTest, ANodeContainerReusesItsNodes) {
    RecycledBlocks blocks;
    {
        std::list<int, RecycledBlocks::Allocator<int>> values{RecycledBlocks::Allocator<int>(&blocks)};
        values.push_back(1);
        const int* firstNode = &values.front();
        values.pop_front();
        EXPECT_EQ(blocks.keptCount(), 1u);
        values.push_back(2);
        EXPECT_EQ(&values.front(), firstNode);
        EXPECT_EQ(blocks.keptCount(), 0u);
        RecycledBlocks::Allocator<int> arrays(&blocks);
        int* array = arrays.allocate(8);
        arrays.deallocate(array, 8);
        EXPECT_EQ(blocks.keptCount(), 0u);
    }
    // The list's last node came back when the list went.
    EXPECT_EQ(blocks.keptCount(), 1u);
}

}  // namespace
