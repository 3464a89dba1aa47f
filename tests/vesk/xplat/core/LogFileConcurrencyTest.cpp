#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TempDir.h"
#include "vesk/xplat/core/LogFile.h"

namespace {

using vesk::LogFile;
using Clock = std::chrono::system_clock;

constexpr int kLoggers = 4;
constexpr int kMessagesPerLogger = 2000;

// Runs `work` on its own thread and gives up after a generous bound: a deadlock fails the run
// instead of hanging it.
void runBounded(const std::function<void()>& work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        std::fprintf(stderr, "logging deadlocked\n");
        std::abort();
    }
    done.get();
}

size_t countLines(const std::filesystem::path& folder, const std::string& needle) {
    size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            count += line.find(needle) != std::string::npos ? 1 : 0;
        }
    }
    return count;
}

std::atomic<size_t> callbackMessages{0};

void countingCallback(vesk_log_level, const char* message, const char*, const char*, int, void*) {
    if (std::string(message).rfind("msg ", 0) == 0) {
        callbackMessages.fetch_add(1);
    }
}

class LogFileConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogFile::instance().resetForTest();
        callbackMessages = 0;
        base_ = Clock::now();
        LogFile::instance().setClockForTest([this] {
            return base_ + std::chrono::hours(24) * dayOffset_.load(std::memory_order_relaxed);
        });
    }
    void TearDown() override { LogFile::instance().resetForTest(); }

    void startLoggers(std::vector<std::thread>& threads) {
        for (int t = 0; t < kLoggers; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kMessagesPerLogger; ++i) {
                    veskLog("logger", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "msg %d-%d", t, i);
                }
            });
        }
    }

    testsupport::TempDir dir_;
    Clock::time_point base_;
    std::atomic<int> dayOffset_{0};
};

// Every message reaches exactly one of the callback and the files while days roll over and the
// callback comes and goes.
TEST_F(LogFileConcurrencyTest, NoMessageIsLostWhileDaysRollAndTheCallbackIsSwapped) {
    veskInitLog(dir_.str().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 30, false);
    runBounded([this] {
        std::vector<std::thread> threads;
        startLoggers(threads);
        threads.emplace_back([this] {
            for (int day = 1; day <= 5; ++day) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                dayOffset_.store(day);
            }
        });
        threads.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                veskSetLoggingCallback(i % 2 == 0 ? countingCallback : nullptr, nullptr);
                std::this_thread::yield();
            }
            veskSetLoggingCallback(nullptr, nullptr);
        });
        for (auto& t : threads) {
            t.join();
        }
    });
    EXPECT_EQ(countLines(dir_.path(), "\tmsg ") + callbackMessages.load(),
              static_cast<size_t>(kLoggers * kMessagesPerLogger));
}

TEST_F(LogFileConcurrencyTest, PruningWhileOthersLogIsSafe) {
    veskInitLog(dir_.str().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 0, false);
    runBounded([this] {
        std::vector<std::thread> threads;
        startLoggers(threads);
        threads.emplace_back([this] {
            for (int day = 1; day <= 20; ++day) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                dayOffset_.store(day);
            }
        });
        for (auto& t : threads) {
            t.join();
        }
    });
    veskLog("f", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "last");
    // With no retention every earlier day's file is gone once the last day has begun.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        files += entry.path().extension() == ".log" ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
}

// A lost count shows either way: a lost increment lets the count reach zero while the long-lived
// engine still holds the log (which then closes and starts again with a second "VESK Logging
// Started"), a lost decrement leaves more than that engine's one count at the end.
TEST_F(LogFileConcurrencyTest, EnginesComingAndGoingKeepTheCountBalanced) {
    veskInitLog(dir_.str().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, false);  // a long-lived engine
    runBounded([this] {
        std::vector<std::thread> threads;
        startLoggers(threads);
        for (int engine = 0; engine < 4; ++engine) {
            threads.emplace_back([this] {
                for (int i = 0; i < 100; ++i) {
                    veskInitLog(dir_.str().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, false);
                    veskSetLoggingLevel(i % 2 == 0 ? VESK_LOG_LEVEL_INFO : VESK_LOG_LEVEL_WARN);
                    veskCloseLog();
                }
            });
        }
        for (auto& t : threads) {
            t.join();
        }
    });
    EXPECT_EQ(LogFile::instance().initCountForTest(), 1);
    EXPECT_EQ(countLines(dir_.path(), "VESK Logging Started"), 1u);
    veskCloseLog();
    EXPECT_EQ(LogFile::instance().initCountForTest(), 0);
}

// A client frees its callback's context once the callback is replaced or the log closed: neither
// may return while a call of that callback still runs on another thread. A callback that replaces
// itself does not wait for its own call.
TEST_F(LogFileConcurrencyTest, ReplacingOrClosingWaitsForCallsInProgressOnOtherThreads) {
    struct Held {
        std::promise<void> entered;
        std::promise<void> release;
        std::shared_future<void> released{release.get_future().share()};
        std::atomic<bool> returned{false};
    };
    static Held* held = nullptr;
    const auto holding = [](vesk_log_level, const char*, const char*, const char*, int, void*) {
        held->entered.set_value();
        held->released.wait();
        held->returned = true;
    };
    const std::function<void()> ways[] = {
        [] { veskSetLoggingCallback(nullptr, nullptr); },
        [] { veskSetLoggingCallback(countingCallback, nullptr); },
        [] { veskCloseLog(); },
    };
    for (const auto& replace : ways) {
        Held state;
        held = &state;
        veskInitLog(dir_.str().c_str(), "vesk", VESK_LOG_LEVEL_WARN, 3, false);
        veskSetLoggingCallback(holding, nullptr);
        std::thread logger([] { veskLog("logger", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "held"); });
        ASSERT_EQ(state.entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto replaced = std::async(std::launch::async, [&] {
            replace();
            return state.returned.load();
        });
        EXPECT_EQ(replaced.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        state.release.set_value();
        // A replacement that never returns would leave the future's destructor waiting for ever.
        if (replaced.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            std::fprintf(stderr, "replacing the logging callback deadlocked\n");
            std::abort();
        }
        EXPECT_TRUE(replaced.get());
        logger.join();
        veskSetLoggingCallback(nullptr, nullptr);
        LogFile::instance().resetForTest();
    }

    static std::atomic<int> calls{0};
    calls = 0;
    veskSetLoggingCallback(
        [](vesk_log_level, const char*, const char*, const char*, int, void*) {
            ++calls;
            veskSetLoggingCallback(nullptr, nullptr);
        },
        nullptr);
    runBounded([] { veskLog("logger", __FILE__, __LINE__, VESK_LOG_LEVEL_WARN, "replaces itself"); });
    EXPECT_EQ(calls.load(), 1);
}

}  // namespace
