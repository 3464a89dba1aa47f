#pragma once

#include <atomic>
#include <mutex>

#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesktest {

// What the fake transfers of these tests answer alike: pausing with its auto-resume flag, the
// cancelled and finished flags, the token, the priority and whether it is a send request. A fake
// built on it hands out its own units, decides its own end and keeps its own fields under the same
// mutex, so that one lock covers all its state.
class FakeWorkProvider : public vesk::WorkProvider {
public:
    bool isFinished() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    bool pause(bool autoResume) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (pausing_) {
            return false;
        }
        pausing_ = true;
        autoResume_ = autoResume;
        return true;
    }
    bool wasCancelled() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_;
    }
    bool isPausing() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return pausing_;
    }
    void resetIsPausing() override {
        std::lock_guard<std::mutex> lock(mutex_);
        pausing_ = false;
    }
    unsigned long getAsyncToken() override { return token_.load(); }
    void setAsyncToken(unsigned long token) override { token_ = token; }
    bool isSendRequest() override { return sendRequest_; }
    vesk_priority getPriority() override { return priority_; }
    bool shouldAutoResume() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return autoResume_;
    }

protected:
    FakeWorkProvider(vesk_priority priority, bool sendRequest) : priority_(priority), sendRequest_(sendRequest) {}

    std::mutex mutex_;
    // Guarded by mutex_:
    bool pausing_ = false;
    bool autoResume_ = false;
    bool cancelled_ = false;
    bool finished_ = false;

private:
    const vesk_priority priority_;
    const bool sendRequest_;
    std::atomic<unsigned long> token_{0};
};

}  // namespace vesktest
