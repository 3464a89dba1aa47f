#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/xplat/api/vesk.h"
#include "vesk/xplat/engine/VeskEngineFactory.h"

namespace vesktest {

// The client side of transfer tests: counts each transfer's final notifications, status lines and
// progress reports through the context it is given, and lets a test wait (bounded) for the end.
class TransferClientRecorder {
    template <typename F>
    auto locked(F f) const -> decltype(f()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return f();
    }

public:
    int completions() const {
        return locked([this] { return completions_; });
    }
    int errors() const {
        return locked([this] { return errors_; });
    }
    int cancellations() const {
        return locked([this] { return cancellations_; });
    }
    int finals() const {
        return locked([this] { return completions_ + errors_ + cancellations_; });
    }
    int paused() const {
        return locked([this] { return paused_; });
    }
    // Paused callbacks that came after a final one (never right).
    int pausedAfterFinal() const {
        return locked([this] { return pausedAfterFinal_; });
    }
    vesk_error errorCode() const {
        return locked([this] { return errorCode_; });
    }
    std::string errorMessage() const {
        return locked([this] { return errorMessage_; });
    }
    std::vector<vesk_http_status> statusLines() const {
        return locked([this] { return statusLines_; });
    }
    uint64_t lastExpectedLength() const {
        return locked([this] { return lastExpectedLength_; });
    }
    // The expected length of every progress report, in order.
    std::vector<uint64_t> expectedLengths() const {
        return locked([this] { return expectedLengths_; });
    }

    // The response body, each block put at the offset it came with (blocks may come from several
    // workers, in any order); and how many blocks came.
    std::string body() const {
        return locked([this] { return body_; });
    }
    size_t bodyCalls() const {
        return locked([this] { return bodyCalls_; });
    }
    // One call of the response-body callback: the offset it came with and its bytes.
    struct Block {
        uint64_t offset;
        std::string bytes;
    };
    // Keeps every block from now on as it came, repeats included (not by default: a large body
    // would be held twice).
    void keepBlocks() {
        locked([&] { keepBlocks_ = true; });
    }
    std::vector<Block> blocks() const {
        return locked([this] { return blocks_; });
    }

    // A chunk-error-retry question as the client received it.
    struct RetryAsk {
        vesk_chunk_type type;
        uint32_t chunkNumber;
        vesk_error error;
        vesk_http_status status;
        std::string message;
    };
    // An add-chunk-header question as the client received it.
    struct ChunkHeaderAsk {
        vesk_chunk_type type;
        std::string url;
        uint32_t chunkNumber;
    };
    // Whether the client asks for failed chunks to be sent again (no, unless told), for the first
    // `times` questions; no to every later one.
    void setRetryAnswer(bool retry, size_t times = SIZE_MAX) {
        locked([&] {
            retryAnswer_ = retry;
            retriesLeft_ = times;
        });
    }
    std::vector<RetryAsk> retryAsks() const {
        return locked([this] { return retryAsks_; });
    }
    // The pairs the client adds to every chunk's headers.
    void setChunkHeaders(std::vector<std::pair<std::string, std::string>> headers) {
        locked([&] { chunkHeaders_ = std::move(headers); });
    }
    std::vector<ChunkHeaderAsk> chunkHeaderAsks() const {
        return locked([this] { return chunkHeaderAsks_; });
    }
    // The query parameters the client adds to every request.
    void setParameters(std::vector<std::pair<std::string, std::string>> parameters) {
        locked([&] { parameters_ = std::move(parameters); });
    }

    bool waitForFinal(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return completions_ + errors_ + cancellations_ > 0; });
    }
    bool waitForPaused(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return paused_ > 0; });
    }

    // The callbacks every send request needs, plus progress.
    static void registerAll(const vesk_engine_handle& engine) {
        veskRegisterCompletionCallback(engine, &TransferClientRecorder::onCompletion);
        veskRegisterErrorCallback(engine, &TransferClientRecorder::onError);
        veskRegisterCancellationCallback(engine, &TransferClientRecorder::onCancellation);
        veskRegisterStatusLineCallback(engine, &TransferClientRecorder::onStatusLine);
        veskRegisterPausedCallback(engine, &TransferClientRecorder::onPaused);
        veskRegisterProgressCallback(engine, &TransferClientRecorder::onProgress);
        veskRegisterResponseBodyCallback(engine, &TransferClientRecorder::onBody);
    }
    // The two callbacks of chunked transfers, besides those of registerAll.
    static void registerChunkCallbacks(const vesk_engine_handle& engine) {
        veskRegisterChunkErrorRetryCallback(engine, &TransferClientRecorder::onChunkErrorRetry);
        veskRegisterAddChunkHeaderCallback(engine, &TransferClientRecorder::onAddChunkHeader);
    }
    // The parameters callback, which adds the pairs of setParameters.
    static void registerParameterCallback(const vesk_engine_handle& engine) {
        veskRegisterAddParametersCallback(engine, &TransferClientRecorder::onAddParameters);
    }

private:
    static TransferClientRecorder& of(void* context) { return *static_cast<TransferClientRecorder*>(context); }
    // A final or paused notification: counts it and wakes the waits.
    void finalArrived(int TransferClientRecorder::*counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++(this->*counter);
        cv_.notify_all();
    }
    static void onCompletion(vesk_engine_handle, void* context) {
        of(context).finalArrived(&TransferClientRecorder::completions_);
    }
    static void onCancellation(vesk_engine_handle, void* context) {
        of(context).finalArrived(&TransferClientRecorder::cancellations_);
    }
    static void onError(vesk_engine_handle, vesk_error error, const char* message, void* context) {
        TransferClientRecorder& self = of(context);
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.errorCode_ = error;
            self.errorMessage_ = message != nullptr ? message : "";
        }
        self.finalArrived(&TransferClientRecorder::errors_);
    }
    static void onStatusLine(vesk_engine_handle, const char*, vesk_http_status status, const char*, void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.statusLines_.push_back(status);
    }
    static void onPaused(vesk_engine_handle, void* context) {
        TransferClientRecorder& self = of(context);
        {
            std::lock_guard<std::mutex> lock(self.mutex_);
            if (self.completions_ + self.errors_ + self.cancellations_ > 0) {
                ++self.pausedAfterFinal_;
            }
        }
        self.finalArrived(&TransferClientRecorder::paused_);
    }
    static void onProgress(vesk_engine_handle, uint64_t, uint64_t expectedLength, void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.lastExpectedLength_ = expectedLength;
        self.expectedLengths_.push_back(expectedLength);
    }
    static void onBody(vesk_engine_handle, uint64_t offset, const void* data, uint64_t length, void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        ++self.bodyCalls_;
        if (self.body_.size() < offset + length) {
            self.body_.resize(offset + length);
        }
        self.body_.replace(offset, length, static_cast<const char*>(data), length);
        if (self.keepBlocks_) {
            self.blocks_.push_back(Block{offset, std::string(static_cast<const char*>(data), length)});
        }
    }
    static int onChunkErrorRetry(vesk_engine_handle, vesk_chunk_type type, uint32_t chunkNumber, vesk_error error,
                                 vesk_http_status status, const char* message, void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.retryAsks_.push_back(RetryAsk{type, chunkNumber, error, status, message != nullptr ? message : ""});
        if (!self.retryAnswer_ || self.retriesLeft_ == 0) {
            return 0;
        }
        --self.retriesLeft_;
        return 1;
    }
    static void onAddChunkHeader(vesk_engine_handle, vesk_chunk_type type, const char* url, uint32_t chunkNumber,
                                 vesk_pair* pairs, uint32_t capacity, uint32_t* count, void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        self.chunkHeaderAsks_.push_back(ChunkHeaderAsk{type, url != nullptr ? url : "", chunkNumber});
        *count = copyPairs(self.chunkHeaders_, pairs, capacity);
    }
    static void onAddParameters(vesk_engine_handle, vesk_pair* pairs, uint32_t capacity, uint32_t* count,
                                void* context) {
        TransferClientRecorder& self = of(context);
        std::lock_guard<std::mutex> lock(self.mutex_);
        *count = copyPairs(self.parameters_, pairs, capacity);
    }
    // Writes up to `capacity` of `from` into `pairs`; how many.
    static uint32_t copyPairs(const std::vector<std::pair<std::string, std::string>>& from, vesk_pair* pairs,
                              uint32_t capacity) {
        uint32_t n = 0;
        for (const auto& [name, value] : from) {
            if (n == capacity) {
                break;
            }
            std::snprintf(pairs[n].key, sizeof pairs[n].key, "%s", name.c_str());
            std::snprintf(pairs[n].value, sizeof pairs[n].value, "%s", value.c_str());
            ++n;
        }
        return n;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    int completions_ = 0;
    int errors_ = 0;
    int cancellations_ = 0;
    int paused_ = 0;
    int pausedAfterFinal_ = 0;
    vesk_error errorCode_ = VESK_ERROR_NONE;
    std::string errorMessage_;
    std::vector<vesk_http_status> statusLines_;
    uint64_t lastExpectedLength_ = 0;
    std::vector<uint64_t> expectedLengths_;
    bool retryAnswer_ = false;
    size_t retriesLeft_ = SIZE_MAX;
    std::vector<RetryAsk> retryAsks_;
    std::vector<std::pair<std::string, std::string>> chunkHeaders_;
    std::vector<ChunkHeaderAsk> chunkHeaderAsks_;
    std::vector<std::pair<std::string, std::string>> parameters_;
    size_t bodyCalls_ = 0;
    std::string body_;
    bool keepBlocks_ = false;
    std::vector<Block> blocks_;
};

}  // namespace vesktest
