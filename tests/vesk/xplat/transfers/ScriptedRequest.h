#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vesk/mac/Request.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/core/VeskHTTPError.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"

namespace vesktest {

// What a scripted request does when a worker starts it, in this order: optionally waits before
// the response, hands the status line and headers to its transfer, optionally waits with the
// response begun, then reports a failure if it has one, as the request classes do: a transport
// error, or a status of 400 or more in a transfer that allows chunking, is first offered to the
// transfer's retryChunkError and reported (notifyError) only when no retry is granted. A stop ends
// every wait and skips what is left, as a stopped exchange would.
struct RequestScript {
    vesk_http_status status = 200;  // 0: no response arrives
    std::vector<std::pair<std::string, std::string>> headers;
    vesk_error transportError = VESK_ERROR_NONE;
    bool holdBeforeResponse = false;
    bool holdAfterResponse = false;
    uint64_t sourceLength = 0;
    // startWork ends in an exception after the response (as an escaping one would), unfinished.
    bool throwsAfterResponse = false;
    // Waits once more at its end, after reporting any failure (and the transfer's answer to it).
    bool holdAfterFailure = false;
    // Its holds end only by release, not by a stop (an exchange stuck in a blocking call).
    bool ignoresStop = false;
    // The gate its holds wait at: release(gate) lets them go on.
    int gate = 0;
};

// Shared by the test and every request made through its makers: the scripts, the requests made,
// and where they have got to. Every wait is bounded. Hold it by shared pointer.
class RequestScene : public std::enable_shared_from_this<RequestScene> {
public:
    // One request as it was made.
    struct Made {
        vesk::Request::OperationType operation;
        vesk::VeskNumberedRange range;
        int attempt;  // 1 for the first request of its chunk number, 2 for the next, ...
    };

    explicit RequestScene(RequestScript script = {}) : script_(std::move(script)) {}

    // The script of every request that has none of its own.
    const RequestScript& script() const { return script_; }
    // The script of the `attempt`-th request for chunk `chunkNumber` (-1: requests without a range).
    void setChunkScript(int chunkNumber, int attempt, RequestScript script) {
        std::lock_guard<std::mutex> lock(mutex_);
        chunkScripts_[{chunkNumber, attempt}] = std::move(script);
    }
    RequestScript scriptFor(int chunkNumber, int attempt) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = chunkScripts_.find({chunkNumber, attempt});
        return found != chunkScripts_.end() ? found->second : script_;
    }

    // Makes requests for transfers, recording the verb and operation each was made with.
    vesk::RequestMaker maker();
    // Makes the requests of one byte range, recording the range too.
    vesk::RangeRequestMaker rangeMaker();
    // A maker that throws, or one that makes nothing.
    static vesk::RequestMaker throwingMaker() {
        return [](std::shared_ptr<vesk::AbstractTransfer>, vesk_http_verb, const std::string&,
                  vesk::Request::OperationType, const std::string&, bool,
                  std::shared_ptr<vesk::ClientCallbackHandler>) -> vesk::Work* {
            throw std::runtime_error("request factory failed");
        };
    }
    static vesk::RequestMaker nullMaker() {
        return [](std::shared_ptr<vesk::AbstractTransfer>, vesk_http_verb, const std::string&,
                  vesk::Request::OperationType, const std::string&, bool,
                  std::shared_ptr<vesk::ClientCallbackHandler>) -> vesk::Work* { return nullptr; };
    }

    int made() const { return made_; }
    int stops() const { return stops_; }
    vesk::Request::OperationType lastOperation() const { return lastOperation_; }
    std::vector<Made> madeRequests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return madeRequests_;
    }

    // True once a request waits at one of its holds.
    bool waitAtHold(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return held_ > 0; });
    }
    // True once `count` requests wait at their holds together.
    bool waitForHeld(int count, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return held_ >= count; });
    }
    // Lets every request waiting at `gate` go on, and every later one pass it, until `rearm`.
    void release(int gate = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_[gate] = true;
        cv_.notify_all();
    }
    // The gate holds again.
    void rearm(int gate = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        released_[gate] = false;
    }

    // Called by the requests: a stop wakes the request's holds.
    void noteStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stops_;
        cv_.notify_all();
    }
    void hold(const std::atomic<bool>& stopped, bool ignoresStop = false, int gate = 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++held_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10),
                     [&] { return released_[gate] || (!ignoresStop && stopped.load()); });
        --held_;
    }
    // Called by the requests when their startWork ends.
    void noteEnded() { ++ended_; }
    int ended() const { return ended_; }
    // Records a request about to be made; answers its attempt number.
    int noteMade(vesk::Request::OperationType operation, const vesk::VeskNumberedRange& range) {
        ++made_;
        lastOperation_ = operation;
        std::lock_guard<std::mutex> lock(mutex_);
        const int attempt = ++attempts_[range.chunkNumber];
        madeRequests_.push_back(Made{operation, range, attempt});
        return attempt;
    }

private:
    const RequestScript script_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    int held_ = 0;
    std::map<int, bool> released_;
    std::map<std::pair<int, int>, RequestScript> chunkScripts_;
    std::map<int, int> attempts_;
    std::vector<Made> madeRequests_;
    std::atomic<int> made_{0};
    std::atomic<int> ended_{0};
    std::atomic<int> stops_{0};
    std::atomic<vesk::Request::OperationType> lastOperation_{vesk::Request::OP_DOWNLOAD_TO_MEMORY};
};

// A request that plays its script against its transfer, as the request classes do.
class ScriptedRequest : public vesk::Request {
public:
    ScriptedRequest(std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<RequestScene> scene,
                    RequestScript script, vesk::VeskNumberedRange range = vesk::VeskNumberedRange(0, 0, -1))
        : transfer_(std::move(transfer)), scene_(std::move(scene)), script_(std::move(script)), range_(range) {}
    // Plays the scene's common script, without a range.
    ScriptedRequest(std::shared_ptr<vesk::AbstractTransfer> transfer, const std::shared_ptr<RequestScene>& scene)
        : ScriptedRequest(std::move(transfer), scene, scene->script()) {}

    void startWork() override {
        const RequestScript& script = script_;
        // As the request classes do when they build their headers.
        std::vector<std::pair<std::string, std::string>> chunkHeaders;
        transfer_->getChunkHeaders(transfer_->getUrl().c_str(), static_cast<unsigned>(range_.chunkNumber),
                                   chunkHeaders);
        if (script.holdBeforeResponse) {
            scene_->hold(stopped_, script.ignoresStop, script.gate);
        }
        if (!stopped_ && script.status != 0) {
            const vesk_http_status status = transfer_->filterHttpStatus(script.status);
            status_ = status;
            transfer_->processResponseStatus(this, "HTTP/1.1", status, "Scripted");
            if (!script.headers.empty()) {
                // As the request classes: an empty header list is not handed on.
                transfer_->processResponseHeaders(this, script.headers, false, transfer_->getUrl().c_str());
            }
        }
        if (script.holdAfterResponse && (!stopped_ || script.ignoresStop)) {
            scene_->hold(stopped_, script.ignoresStop, script.gate);
        }
        if (script.throwsAfterResponse) {
            throw std::runtime_error("scripted request ended in an exception");
        }
        if (!stopped_ && script.transportError != VESK_ERROR_NONE) {
            error_ = script.transportError;
            if (!transfer_->retryChunkError(range_.chunkNumber,
                                            vesk::VeskError::MakeShared(script.transportError, "scripted failure"),
                                            vesk::VeskHTTPError::MakeShared(0, ""))) {
                transfer_->notifyError(vesk::VeskError::MakeShared(script.transportError, "scripted failure"));
            }
        } else if (!stopped_ && status_ >= 400 && transfer_->isChunkingAllowed()) {
            auto httpError = vesk::VeskHTTPError::MakeShared(status_, "Scripted");
            httpError->setResponseBody("scripted error body");
            if (!transfer_->retryChunkError(range_.chunkNumber,
                                            vesk::VeskError::MakeShared(VESK_ERROR_CHUNK_HTTP_ERROR,
                                                                        "Vesk Error chunk failed with HTTP error"),
                                            httpError)) {
                transfer_->notifyError(vesk::VeskError::MakeShared(VESK_ERROR_CHUNK_RETRY_FAILED,
                                                                   "scripted HTTP failure"));
            }
        }
        if (script.holdAfterFailure) {
            scene_->hold(stopped_, script.ignoresStop, script.gate);
        }
        finished_ = true;
        scene_->noteEnded();
    }
    void stopWork() override {
        stopped_ = true;
        scene_->noteStop();
    }
    bool isFinished() override { return finished_; }
    std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override { return transfer_; }
    int lastReceivedStatusCode() override { return status_; }
    vesk_error lastReceivedError() override { return error_; }
    bool hasTimedOut() override { return false; }
    vesk::VeskNumberedRange* numberedRange() override { return &range_; }
    void getCachedResponseData(std::string&) override {}
    uint64_t getSourceLength() override { return script_.sourceLength; }

private:
    const std::shared_ptr<vesk::AbstractTransfer> transfer_;
    const std::shared_ptr<RequestScene> scene_;
    const RequestScript script_;
    vesk::VeskNumberedRange range_;
    std::atomic<bool> finished_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<int> status_{0};
    std::atomic<vesk_error> error_{VESK_ERROR_NONE};
};

inline vesk::RequestMaker RequestScene::maker() {
    std::shared_ptr<RequestScene> self = shared_from_this();
    return [self](std::shared_ptr<vesk::AbstractTransfer> transfer, vesk_http_verb, const std::string&,
                  vesk::Request::OperationType operation, const std::string&, bool,
                  std::shared_ptr<vesk::ClientCallbackHandler>) -> vesk::Work* {
        const vesk::VeskNumberedRange none(0, 0, -1);
        const int attempt = self->noteMade(operation, none);
        return new ScriptedRequest(std::move(transfer), self, self->scriptFor(-1, attempt), none);
    };
}

inline vesk::RangeRequestMaker RequestScene::rangeMaker() {
    std::shared_ptr<RequestScene> self = shared_from_this();
    return [self](std::shared_ptr<vesk::AbstractTransfer> transfer, vesk_http_verb, const std::string&,
                  vesk::Request::OperationType operation, const std::string&, const vesk::VeskNumberedRange& range,
                  bool, std::shared_ptr<vesk::ClientCallbackHandler>) -> vesk::Work* {
        const int attempt = self->noteMade(operation, range);
        return new ScriptedRequest(std::move(transfer), self, self->scriptFor(range.chunkNumber, attempt), range);
    };
}

}  // namespace vesktest
