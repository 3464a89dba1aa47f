#include "vesk/xplat/core/TeardownWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/OwnThreadMark.h"

namespace {

using Role = vesk::TeardownWait::Role;

// Two engines, named by their addresses as their threads' marks are.
const char kTwoEngines[2] = {};
const void* const engineA = &kTwoEngines[0];
const void* const engineB = &kTwoEngines[1];

// A thread that registers a wait (marked for `mark`, if any) and holds it until the object goes.
class HeldWait {
public:
    HeldWait(const void* mark, const void* target, std::atomic<bool>& begun)
        : thread_([this, mark, target, &begun] {
              const vesk::OwnThreadMark marked(mark);
              const vesk::TeardownWait wait(target, begun);
              std::unique_lock<std::mutex> lock(mutex_);
              role_ = wait.role();
              registered_ = true;
              changed_.notify_all();
              changed_.wait_for(lock, std::chrono::seconds(20), [this] { return released_; });
          }) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return registered_; });
    }
    ~HeldWait() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Role role() {
        std::lock_guard<std::mutex> lock(mutex_);
        return role_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool registered_ = false;
    bool released_ = false;
    Role role_ = Role::Refused;
    std::thread thread_;
};

Role askFrom(const void* mark, const void* target, std::atomic<bool>& begun) {
    const vesk::OwnThreadMark marked(mark);
    return vesk::TeardownWait(target, begun).role();
}

TEST(TeardownWaitConcurrencyTest, AWaitThatWouldComeBackToItsOwnThreadIsRefusedAndNothingBegins) {
    struct Case {
        const char* name;
        std::function<void(std::atomic<bool>& beganA, std::atomic<bool>& beganB)> check;
    };
    const Case cases[] = {
        {"on a thread of the engine itself",
         [](std::atomic<bool>& beganA, std::atomic<bool>&) {
             EXPECT_EQ(askFrom(engineA, engineA, beganA), Role::Refused);
             EXPECT_FALSE(beganA);
             EXPECT_EQ(askFrom(engineB, engineA, beganA), Role::Runs);
             EXPECT_TRUE(beganA);
         }},
        {"a later caller waits for the first, which may not wait for itself",
         [](std::atomic<bool>& beganA, std::atomic<bool>&) {
             const vesk::TeardownWait first(engineA, beganA);
             ASSERT_EQ(first.role(), Role::Runs);
             EXPECT_EQ(askFrom(nullptr, engineA, beganA), Role::Refused) << "the thread that runs it";
             HeldWait later(nullptr, engineA, beganA);
             EXPECT_EQ(later.role(), Role::Waits);
         }},
        {"two engines, each torn down from a thread of the other",
         [](std::atomic<bool>& beganA, std::atomic<bool>& beganB) {
             HeldWait aDestroysB(engineA, engineB, beganB);
             ASSERT_EQ(aDestroysB.role(), Role::Runs);
             EXPECT_EQ(askFrom(engineB, engineA, beganA), Role::Refused);
             EXPECT_FALSE(beganA);
             // A thread of neither is waited for by neither.
             EXPECT_EQ(askFrom(nullptr, engineA, beganA), Role::Runs);
         }},
        {"a wait for a teardown whose runner waits for this thread's engine",
         [](std::atomic<bool>& beganA, std::atomic<bool>& beganB) {
             HeldWait runsA(nullptr, engineA, beganA);
             HeldWait aWaitsForB(engineA, engineB, beganB);
             ASSERT_EQ(aWaitsForB.role(), Role::Runs);
             // B's thread waiting for A's end would wait for A's thread, which waits for B's.
             EXPECT_EQ(askFrom(engineB, engineA, beganA), Role::Refused);
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::atomic<bool> beganA{false};
        std::atomic<bool> beganB{false};
        row.check(beganA, beganB);
    }
}

// A logging callback that asks for a wait from inside itself.
struct AsksFromItsLogging {
    const void* target = nullptr;
    std::atomic<bool>* begun = nullptr;
    Role role = Role::Runs;
};

void askInsideTheCallback(vesk_log_level, const char*, const char*, const char*, int, void* context) {
    auto* asks = static_cast<AsksFromItsLogging*>(context);
    asks->role = vesk::TeardownWait(asks->target, *asks->begun).role();
}

Role askFromALoggingCallback(const void* target, std::atomic<bool>& begun) {
    AsksFromItsLogging asks{target, &begun};
    veskSetLoggingCallback(askInsideTheCallback, &asks);
    veskLog("f", "file.cpp", 1, VESK_LOG_LEVEL_WARN, "ask");
    veskSetLoggingCallback(nullptr, nullptr);
    return asks.role;
}

// A teardown that may close the shared log waits for the logging callbacks running elsewhere, unless
// it runs inside one itself.
TEST(TeardownWaitConcurrencyTest, InsideALoggingCallbackOnlyATeardownThatWaitsForNoneOfThemIsWaitedFor) {
    std::atomic<bool> beganA{false};
    std::atomic<bool> beganB{false};
    EXPECT_EQ(askFromALoggingCallback(engineB, beganB), Role::Runs) << "run here, its log waits for no callback";
    HeldWait runsA(nullptr, engineA, beganA);
    EXPECT_EQ(askFromALoggingCallback(engineA, beganA), Role::Refused);
}

}  // namespace
