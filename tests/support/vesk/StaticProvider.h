/*
 * Gives the queue tests a WorkProvider that never yields work and never finishes; its work count,
 * token and priority are whatever the test set. cancel only adds one to the public counter its
 * quiet flag picks and returns 0. Between queue calls a test may change the work count with
 * setWork and the token with setAsyncToken.
 */
#pragma once

#include <cstdint>

#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesktest {

// A provider that runs nothing, for the queue tests: everything it answers is set by the test, and
// it counts the cancels it is given.
class StaticProvider : public vesk::WorkProvider {
public:
    StaticProvider(unsigned long token, vesk_priority priority, uint32_t work)
        : token_(token), priority_(priority), work_(work) {}

    vesk::Work* getNextWork() override { return nullptr; }
    bool onFinish(vesk::Work*) override { return false; }
    bool isFinished() override { return false; }
    vesk_error cancel(bool quiet) override {
        (quiet ? quietCancels : loudCancels)++;
        return 0;
    }
    bool pause(bool) override { return true; }
    bool wasCancelled() override { return false; }
    bool isPausing() override { return false; }
    void resetIsPausing() override {}
    uint32_t getAvailableWorkCount() override { return work_; }
    unsigned long getAsyncToken() override { return token_; }
    void setAsyncToken(unsigned long token) override { token_ = token; }
    bool isSendRequest() override { return false; }
    vesk_priority getPriority() override { return priority_; }
    bool shouldAutoResume() override { return false; }
    void addMonitoredData(vesk_monitor_callback_selector, void*, uint64_t) override {}

    // Changes what getAvailableWorkCount reports from its next call on, so a test can show the
    // queue a provider whose pending work grows or drains.
    void setWork(uint32_t work) { work_ = work; }

    // Public so tests read them directly: cancel(true) adds to quietCancels and cancel(false) adds
    // to loudCancels.
    int quietCancels = 0;
    int loudCancels = 0;

private:
    unsigned long token_;
    vesk_priority priority_;
    uint32_t work_;
};

}  // namespace vesktest
