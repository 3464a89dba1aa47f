#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "vesk/mac/Request.h"
#include "vesk/xplat/transfers/AbstractTransfer.h"
#include "vesk/xplat/core/VeskError.h"

namespace vesktest {

// What a scripted request does when a worker starts it, in this order: optionally waits before
// the response, hands the status line and headers to its transfer, optionally waits with the
// response begun, then reports a transport error if it has one. A stop ends every wait and skips
// what is left, as a stopped exchange would.
struct RequestScript {
    vesk_http_status status = 200;  // 0: no response arrives
    std::vector<std::pair<std::string, std::string>> headers;
    vesk_error transportError = VESK_ERROR_NONE;
    bool holdBeforeResponse = false;
    bool holdAfterResponse = false;
    uint64_t sourceLength = 0;
    // startWork ends in an exception after the response (as an escaping one would), unfinished.
    bool throwsAfterResponse = false;
};

// Shared by the test and every request made through its maker: the script, and where the
// requests have got to. Every wait is bounded. Hold it by shared pointer.
class RequestScene : public std::enable_shared_from_this<RequestScene> {
public:
    explicit RequestScene(RequestScript script = {}) : script_(std::move(script)) {}

    const RequestScript& script() const { return script_; }

    // Makes requests for transfers, recording the verb and operation each was made with.
    vesk::RequestMaker maker();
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

    // True once a request waits at one of its holds.
    bool waitAtHold(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, limit, [this] { return atHold_; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    // Called by the requests: a stop wakes the request's holds.
    void noteStop() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stops_;
        cv_.notify_all();
    }
    void hold(const std::atomic<bool>& stopped) {
        std::unique_lock<std::mutex> lock(mutex_);
        atHold_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ || stopped.load(); });
        atHold_ = false;
    }

private:
    const RequestScript script_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool atHold_ = false;
    bool released_ = false;
    std::atomic<int> made_{0};
    std::atomic<int> stops_{0};
    std::atomic<vesk::Request::OperationType> lastOperation_{vesk::Request::OP_DOWNLOAD_TO_MEMORY};
};

// A request that plays its scene's script against its transfer, as the request classes do.
class ScriptedRequest : public vesk::Request {
public:
    ScriptedRequest(std::shared_ptr<vesk::AbstractTransfer> transfer, std::shared_ptr<RequestScene> scene)
        : transfer_(std::move(transfer)), scene_(std::move(scene)) {}

    void startWork() override {
        const RequestScript& script = scene_->script();
        if (script.holdBeforeResponse) {
            scene_->hold(stopped_);
        }
        if (!stopped_ && script.status != 0) {
            const vesk_http_status status = transfer_->filterHttpStatus(script.status);
            status_ = status;
            transfer_->processResponseStatus(this, "HTTP/1.1", status, "Scripted");
            transfer_->processResponseHeaders(this, script.headers, false, transfer_->getUrl().c_str());
        }
        if (script.holdAfterResponse && !stopped_) {
            scene_->hold(stopped_);
        }
        if (script.throwsAfterResponse) {
            throw std::runtime_error("scripted request ended in an exception");
        }
        if (!stopped_ && script.transportError != VESK_ERROR_NONE) {
            error_ = script.transportError;
            transfer_->notifyError(vesk::VeskError::MakeShared(script.transportError, "scripted failure"));
        }
        finished_ = true;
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
    uint64_t getSourceLength() override { return scene_->script().sourceLength; }

private:
    const std::shared_ptr<vesk::AbstractTransfer> transfer_;
    const std::shared_ptr<RequestScene> scene_;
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
        ++self->made_;
        self->lastOperation_ = operation;
        return new ScriptedRequest(std::move(transfer), self);
    };
}

}  // namespace vesktest
