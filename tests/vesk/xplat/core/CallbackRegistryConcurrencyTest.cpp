#include "vesk/xplat/core/CallbackRegistry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

void firstCompletion(vesk_engine_handle, void*) {}
void secondCompletion(vesk_engine_handle, void*) {}

// A client may clear or replace its functions while workers read them (the analytics client
// clears its own right after cancelling what it sent): a reader sees one function or none, and
// the thread sanitizer sees no race.
TEST(CallbackRegistryConcurrencyTest, SlotsChangedWhileWorkersReadThemGiveOneWholeFunction) {
    vesk::CallbackRegistry registry;
    std::atomic<bool> stop{false};
    std::atomic<int> strange{0};
    std::thread reader([&] {
        while (!stop) {
            const vesk_completion_callback seen = registry.getCompletionCallback();
            if (seen != nullptr && seen != firstCompletion && seen != secondCompletion) ++strange;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        registry.registerCompletionCallback(i % 3 == 0 ? nullptr : i % 3 == 1 ? firstCompletion : secondCompletion);
    }
    stop = true;
    reader.join();
    EXPECT_EQ(strange, 0);
}

}  // namespace
