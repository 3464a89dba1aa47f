/*
 * Builds engines that run through the public vesk API while every transfer they make is a
 * FakeTransfer, and a client that counts the notifications it gets. makeTestEngine returns the
 * factory along with the handle, so a test can script transfers and read what was made.
 * RecordingClient's static callbacks are registered with registerAll and find their counters
 * through the context a transfer was started with.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/AssertRecorder.h"
#include "tests/support/vesk/FakeTransferFactory.h"
#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"

namespace vesktest {

// An engine made as veskCreate makes it, but whose transfers are FakeTransfers.
struct TestEngine {
    std::shared_ptr<FakeTransferFactory> factory;
    vesk_engine_handle handle;
};

// Takes the parts by value so the defaults can be altered. Only the transfer factory is replaced,
// and the returned TestEngine keeps its own pointer to that same factory.
inline TestEngine makeTestEngine(const vesk_configuration* configuration = nullptr,
                                 vesk::VeskEngineParts parts = vesk::VeskEngineFactory::defaultParts()) {
    TestEngine engine;
    engine.factory = std::make_shared<FakeTransferFactory>();
    parts.transferFactory = engine.factory;
    engine.handle =
        vesk::VeskEngineFactory::share(vesk::VeskEngineFactory::createEngineForTest(configuration, std::move(parts)));
    return engine;
}

// Counts the final and paused notifications of every transfer whose context points at it.
struct RecordingClient {
    std::atomic<int> completions{0};
    std::atomic<int> errors{0};
    std::atomic<int> cancellations{0};
    std::atomic<int> paused{0};
    // Set by the test once veskDestroy has returned: nothing may arrive after it.
    std::atomic<bool> engineDestroyed{false};
    std::atomic<int> lateCallbacks{0};

    // Reads the three counters one by one, so while callbacks are still arriving the sum is not a
    // single snapshot.
    int finals() const { return completions + errors + cancellations; }

    // Every transfer whose callbacks reach this client must have been started with a
    // RecordingClient pointer as its context.
    static RecordingClient* of(void* context) { return static_cast<RecordingClient*>(context); }
    // Any callback, final or not, that comes once engineDestroyed is set is counted as late.
    void arrived() {
        if (engineDestroyed) {
            ++lateCallbacks;
        }
    }
    static void onCompletion(vesk_engine_handle, void* context) {
        of(context)->arrived();
        ++of(context)->completions;
    }
    static void onError(vesk_engine_handle, vesk_error, const char*, void* context) {
        of(context)->arrived();
        ++of(context)->errors;
    }
    static void onCancellation(vesk_engine_handle, void* context) {
        of(context)->arrived();
        ++of(context)->cancellations;
    }
    static void onPaused(vesk_engine_handle, void* context) {
        of(context)->arrived();
        ++of(context)->paused;
    }
    static void onStatusLine(vesk_engine_handle, const char*, vesk_http_status, const char*, void* context) {
        of(context)->arrived();
    }
    static void onBody(vesk_engine_handle, uint64_t, const void*, uint64_t, void* context) { of(context)->arrived(); }
    // Writes zero through length and fills nothing into the buffer.
    static void onRequestBody(vesk_engine_handle, uint64_t, void*, uint64_t* length, uint64_t, void* context) {
        of(context)->arrived();
        *length = 0;
    }
    // Reports a content length of zero.
    static void onContentLength(vesk_engine_handle, uint64_t* length, void* context) {
        of(context)->arrived();
        *length = 0;
    }

    // The four callbacks every start needs, plus the body callbacks.
    static void registerAll(const vesk_engine_handle& engine) {
        veskRegisterCompletionCallback(engine, onCompletion);
        veskRegisterStatusLineCallback(engine, onStatusLine);
        veskRegisterErrorCallback(engine, onError);
        veskRegisterCancellationCallback(engine, onCancellation);
        veskRegisterPausedCallback(engine, onPaused);
        veskRegisterResponseBodyCallback(engine, onBody);
        veskRegisterRequestBodyCallback(engine, onRequestBody, onContentLength);
    }
};

// Kept as text so a test can compare it with the text of a recorded assertion on the async token.
inline const char* const kTokenInvariant =
    "!((veskError == VESK_ERROR_NONE && *asyncToken == NOTHING_ASYNC_TOKEN) || (veskError != VESK_ERROR_NONE && "
    "*asyncToken != NOTHING_ASYNC_TOKEN))";
// The same expression as the one above, on returnAsyncToken, for the resume path.
inline const char* const kResumeTokenInvariant =
    "!((veskError == VESK_ERROR_NONE && *returnAsyncToken == NOTHING_ASYNC_TOKEN) || (veskError != "
    "VESK_ERROR_NONE && *returnAsyncToken != NOTHING_ASYNC_TOKEN))";

// Undoes every log opening an earlier test may have left, so that a test starts with the log closed.
inline void closeEveryLogInitialisation() {
    // Calls the close a fixed 64 times, so more than 64 openings left behind would keep the log
    // open.
    for (int i = 0; i < 64; ++i) {
        veskCloseLog();
    }
}

}  // namespace vesktest
