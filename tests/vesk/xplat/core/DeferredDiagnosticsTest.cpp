#include "vesk/xplat/core/DeferredDiagnostics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/LockProbe.h"
#include "tests/support/vesk/LogRecorder.h"
#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/Mutex.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace {

using vesk::DeferredDiagnostics;
using vesk::Mutex;
using vesk::MutexGuard;
using vesktest::AssertRecorder;
using vesktest::freeForOtherThreads;
using vesktest::LogRecorder;

// Raises one log line and one assertion, each naming `tag`.
void raise(const std::string& tag) {
    VESK_LOG_WARN("line %s", tag.c_str());
    invokeVeskAssert(true, "assert " + tag);
}

std::vector<std::string> texts(const std::vector<AssertRecorder::Raised>& raised) {
    std::vector<std::string> out;
    for (const auto& r : raised) {
        out.push_back(r.text);
    }
    return out;
}

// Every way of being inside a locked engine section holds the thread's log lines and assertions
// back until the last section ends; outside one they go out at once.
TEST(DeferredDiagnosticsTest, HeldWhileAnyEngineLockIsHeldAndDeliveredInOrderAfterwards) {
    struct Case {
        const char* name;
        // Raises "a" and "b" in its sections; `check` runs where nothing may have arrived yet.
        std::function<void(const std::function<void()>& check)> run;
        bool heldBack;
    };
    Mutex first;
    Mutex second;
    std::mutex plain;
    const Case cases[] = {
        {"under a guard",
         [&](const std::function<void()>& check) {
             MutexGuard guard(first);
             raise("a");
             raise("b");
             check();
         },
         true},
        {"under the same mutex taken twice, released in turn",
         [&](const std::function<void()>& check) {
             MutexGuard outer(first);
             {
                 MutexGuard inner(first);
                 raise("a");
             }
             raise("b");
             check();
         },
         true},
        {"under two mutexes released in the other order",
         [&](const std::function<void()>& check) {
             std::unique_lock<Mutex> a(first);
             std::unique_lock<Mutex> b(second);
             raise("a");
             a.unlock();
             raise("b");
             check();
         },
         true},
        {"in an explicit section around a standard mutex",
         [&](const std::function<void()>& check) {
             DeferredDiagnostics section;
             std::lock_guard<std::mutex> lock(plain);
             raise("a");
             raise("b");
             check();
         },
         true},
        {"outside every section",
         [&](const std::function<void()>&) {
             raise("a");
             raise("b");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogRecorder log;
        AssertRecorder asserts;
        c.run([&] {
            EXPECT_TRUE(log.matching("line ").empty());
            EXPECT_TRUE(asserts.assertions().empty());
        });
        EXPECT_EQ(log.matching("line "), (std::vector<std::string>{"line a", "line b"}));
        EXPECT_EQ(texts(asserts.assertions()), (std::vector<std::string>{"assert a", "assert b"}));
        EXPECT_FALSE(DeferredDiagnostics::insideSection());
    }
}

struct Probe {
    Mutex* mutex = nullptr;
    std::vector<bool> lockFreeInLogCallback;
    std::vector<bool> lockFreeInAssertCallback;
};
Probe probe;

// The client's callbacks run with the engine lock released: another thread can take it, and a
// callback that waits for such a thread would not deadlock.
TEST(DeferredDiagnosticsTest, CallbacksRunWithTheLockReleased) {
    Mutex mutex;
    probe = Probe{&mutex, {}, {}};
    veskSetLoggingLevel(VESK_LOG_LEVEL_TRACE);
    veskSetLoggingCallback([](vesk_log_level, const char*, const char*, const char*, int,
                              void*) { probe.lockFreeInLogCallback.push_back(freeForOtherThreads(*probe.mutex)); },
                           nullptr);
    veskSetAssertCallback([](bool, const char*) {
        probe.lockFreeInAssertCallback.push_back(freeForOtherThreads(*probe.mutex));
    });
    {
        MutexGuard guard(mutex);
        raise("inside");
    }
    veskSetAssertCallback(nullptr);
    veskSetLoggingCallback(nullptr, nullptr);
    veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
    EXPECT_EQ(probe.lockFreeInLogCallback, std::vector<bool>{true});
    EXPECT_EQ(probe.lockFreeInAssertCallback, std::vector<bool>{true});
}

// What a callback raises while held items are being delivered, also under a lock of its own,
// comes out in the same pass after what was raised before it; nothing is lost or repeated.
TEST(DeferredDiagnosticsTest, WhatCallbacksRaiseIsDeliveredInTheSamePass) {
    LogRecorder log;
    static Mutex callbackLock;
    static int nested = 0;
    nested = 0;
    veskSetAssertCallback([](bool, const char* text) {
        if (std::string(text) == "assert a" && nested++ == 0) {
            MutexGuard guard(callbackLock);
            VESK_LOG_WARN("line from the callback");
        }
    });
    Mutex mutex;
    {
        MutexGuard guard(mutex);
        raise("a");
        raise("b");
    }
    veskSetAssertCallback(nullptr);
    EXPECT_EQ(log.matching("line "), (std::vector<std::string>{"line a", "line b", "line from the callback"}));
}

// A client may log through veskLog with texts that do not outlive its call; a held line keeps
// copies of them.
TEST(DeferredDiagnosticsTest, HeldLinesKeepTheirOwnCopies) {
    LogRecorder log;
    Mutex mutex;
    {
        MutexGuard guard(mutex);
        char function[32];
        std::strcpy(function, "clientFunction");
        veskLog(function, "client.c", 7, VESK_LOG_LEVEL_WARN, "held %d", 1);
        std::memset(function, 'x', sizeof function - 1);
    }
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "held 1");
    EXPECT_EQ(lines[0].function, "clientFunction");
}

std::vector<std::string> heard;

// With no assert callback registered a check builds and holds nothing: one registered before the
// section ends hears none of the checks raised before it was there.
TEST(DeferredDiagnosticsTest, NothingIsHeldForAnAssertCallbackThatIsNotThere) {
    heard.clear();
    veskSetAssertCallback(nullptr);
    Mutex mutex;
    {
        MutexGuard guard(mutex);
        invokeVeskAssert(false, "raised while nobody listens");
        veskSetAssertCallback([](bool, const char* text) { heard.push_back(text); });
        invokeVeskAssert(true, "raised once the callback is there");
    }
    veskSetAssertCallback(nullptr);
    EXPECT_EQ(heard, std::vector<std::string>{"raised once the callback is there"});
}

}  // namespace
