#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk.h"

namespace vesktest {

// What one transfer's client saw, in the order the callbacks came. Its address is the context of
// a transfer started on an engine that registerCallbacks() was given. Header-only so that only test
// binaries that link the engine use it.
//
// Threads: the callbacks fill it on the engine's threads; a test reads it after waitForEnd().
struct RecordingVeskClient {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;  // one entry per run of callbacks of the same kind
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t bodyCalls = 0;
    bool contiguous = true;  // every body callback carried the bytes right after the last
    vesk_error error = VESK_ERROR_NONE;
    std::string errorText;
    bool ended = false;

    void note(const std::string& event, bool last = false) {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty() || events.back() != event) events.push_back(event);
        if (last) {
            ended = true;
            changed.notify_all();
        }
    }
    // True once completion, error or cancellation came; false after 30 seconds without.
    bool waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended; });
    }
    // The first response header of that name, compared without regard to case; empty when none.
    std::string header(const std::string& name) const {
        for (const auto& [key, value] : headers) {
            if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                })) {
                return value;
            }
        }
        return {};
    }

    // Registers the status-line, response-header, body, completion, error and cancellation
    // callbacks, each recording into the RecordingVeskClient that is its transfer's context.
    static void registerCallbacks(const vesk_engine_handle& engine) {
        veskRegisterStatusLineCallback(engine, onStatus);
        veskRegisterResponseHeaderCallback(engine, onHeaders);
        veskRegisterResponseBodyCallback(engine, onBody);
        veskRegisterCompletionCallback(engine, onCompletion);
        veskRegisterErrorCallback(engine, onError);
        veskRegisterCancellationCallback(engine, onCancellation);
    }

private:
    static RecordingVeskClient& of(void* context) { return *static_cast<RecordingVeskClient*>(context); }

    static void onStatus(vesk_engine_handle, const char*, vesk_http_status status, const char* reason, void* context) {
        of(context).status = status;
        of(context).reason = reason ? reason : "";
        of(context).note("status");
    }
    static void onHeaders(vesk_engine_handle, vesk_const_char_pair* headers, uint32_t count, void* context) {
        for (uint32_t i = 0; i < count; ++i) of(context).headers.emplace_back(headers[i].key, headers[i].value);
        of(context).note("headers");
    }
    static void onBody(vesk_engine_handle, uint64_t offset, const void* data, uint64_t length, void* context) {
        RecordingVeskClient& c = of(context);
        c.contiguous = c.contiguous && offset == c.body.size();
        c.body.resize(std::max<size_t>(c.body.size(), offset + length));
        c.body.replace(offset, length, static_cast<const char*>(data), length);
        ++c.bodyCalls;
        c.note("body");
    }
    static void onCompletion(vesk_engine_handle, void* context) { of(context).note("completion", true); }
    static void onError(vesk_engine_handle, vesk_error error, const char* text, void* context) {
        of(context).error = error;
        of(context).errorText = text ? text : "";
        of(context).note("error", true);
    }
    static void onCancellation(vesk_engine_handle, void* context) { of(context).note("cancellation", true); }
};

}  // namespace vesktest
