#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "vesk/xplat/api/vesk.h"

namespace vesktest {

// A logging callback's context that, on the first line an engine thread logs once it is armed (a
// line of `function` only, when one is named), destroys the engine or drops the last handle of it,
// as a client that shuts down on a fatal line would. Lines of the client's own thread are let by.
//
// Threads: the callback runs on any thread; the test arms it by setting `handle` and `armed` under
// `mutex`, and reads the outcome from the atomics.
struct DestroysFromItsLog {
    std::thread::id clientThread = std::this_thread::get_id();
    const char* function = nullptr;  // null: any function's line
    bool dropInstead = false;
    std::mutex mutex;
    vesk_engine_handle handle;  // guarded by mutex; armed once set
    bool armed = false;         // guarded by mutex
    std::atomic<bool> tried{false};
    std::atomic<int> answer{-1};

    static void callback(vesk_log_level, const char*, const char* function, const char*, int, void* userData) {
        auto* d = static_cast<DestroysFromItsLog*>(userData);
        if (std::this_thread::get_id() == d->clientThread ||
            (d->function != nullptr && (function == nullptr || std::strcmp(function, d->function) != 0))) {
            return;
        }
        vesk_engine_handle own;
        {
            std::lock_guard<std::mutex> lock(d->mutex);
            if (!d->armed || d->tried.exchange(true)) {
                return;
            }
            own = std::move(d->handle);
        }
        if (d->dropInstead) {
            own.reset();
            return;
        }
        d->answer = veskDestroy(&own);
    }
};

}  // namespace vesktest
