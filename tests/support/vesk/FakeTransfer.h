#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/vesk/Gate.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/scheduling/WorkProvider.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"

namespace vesktest {

// How one unit of a FakeTransfer behaves when it runs.
struct UnitBehaviour {
    bool timesOut = false;
    bool fails = false;              // the transfer ends with an error once its running units have ended
    bool throws = false;             // startWork throws std::runtime_error
    std::shared_ptr<Gate> gate;      // null: the unit does not wait
    bool holdThroughCancel = false;  // a cancelled or stopped unit still waits for the gate
    std::function<void()> during;    // runs inside startWork, after the gate
};

// A transfer reduced to what the scheduler and the engine see. It hands out `units` units while it
// is not pausing, each behaving as `behaviourFor` says; a failed unit or a cancel stops the handing
// out and ends the transfer once its running units have ended. A transfer with nothing running
// that must still finish (cancelled while idle, or paused after its last unit) or give its paused
// callback (paused while idle) gets there through a NullWork and the scheduler's onFinish, as the
// real transfers do. It ends with exactly one final
// notification, sent through its client handler when it has one, and counts what it did.
//
// Threads: the scheduler's workers and the test. Locks: mutex_ guards every field below it; no
// lock is held while a unit runs or while the handler calls the client. Lifetime: units hold the
// transfer by shared pointer; the transfer owns its units until their onFinish.
class FakeTransfer : public vesk::WorkProvider, public std::enable_shared_from_this<FakeTransfer> {
public:
    enum class Outcome { None, Completed, Failed, Cancelled };

    // `handler` null: the outcome is only counted, no client is called.
    explicit FakeTransfer(uint32_t units, vesk_priority priority = 0, bool sendRequest = false,
                          std::shared_ptr<vesk::ClientCallbackHandler> handler = nullptr)
        : units_(units), priority_(priority), sendRequest_(sendRequest), handler_(std::move(handler)) {}

    // Decides each new unit's behaviour (set before the transfer is submitted).
    std::function<UnitBehaviour(uint32_t index)> behaviourFor;

    // Hands out nothing and never ends on its own: only a cancel ends it.
    void neverEnd() {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_ = true;
    }

    vesk::Work* getNextWork() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return nullptr;
        }
        if (cancelled_ || failed_ || (handedOut_ == units_ && !pausing_ && !idle_)) {
            // Nothing left to run: one pass through onFinish ends it.
            if (running_ > 0 || nullIssued_) {
                return nullptr;
            }
            nullIssued_ = true;
            units_list_.push_back(std::make_unique<vesk::NullWork>(shared_from_this()));
            return units_list_.back().get();
        }
        if (pausing_ && running_ == 0) {
            // Paused with nothing running: the paused callback comes from this unit's end.
            if (pauseNullIssued_) {
                return nullptr;
            }
            pauseNullIssued_ = true;
            units_list_.push_back(std::make_unique<vesk::NullWork>(shared_from_this()));
            return units_list_.back().get();
        }
        if (pausing_ || idle_ || handedOut_ >= units_) {
            return nullptr;
        }
        const uint32_t index = handedOut_++;
        ++running_;
        units_list_.push_back(std::make_unique<Unit>(*this, behaviourFor ? behaviourFor(index) : UnitBehaviour{}));
        return units_list_.back().get();
    }

    void unitEnded(vesk::Work* work) override {
        std::lock_guard<std::mutex> lock(mutex_);
        heardEnded_.push_back(work);
    }

    bool onFinish(vesk::Work* work) override {
        enum { Nothing, Cancelled, Paused, Failed, Completed } next = Nothing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++unitsEnded_;
            const auto heard = std::find(heardEnded_.begin(), heardEnded_.end(), work);
            if (heard != heardEnded_.end()) {
                heardEnded_.erase(heard);
                ++unitsEndedBeforeFinish_;
            }
            if (auto* unit = dynamic_cast<Unit*>(work)) {
                --running_;
                failed_ = failed_ || unit->behaviour().fails;
            }
            units_list_.remove_if([work](const std::unique_ptr<vesk::Work>& unit) { return unit.get() == work; });
            if (finished_ || running_ > 0) {
                return finished_;
            }
            if (cancelled_) {
                next = Cancelled;
            } else if (failed_) {
                next = Failed;
            } else if (pausing_) {
                next = Paused;
                ++pausedNotifications_;
                // A closing unit that ends in a pause closed nothing: after the resume the
                // provider still owes its end, and hands out another closing unit for it.
                nullIssued_ = false;
            } else if (handedOut_ == units_ && !idle_) {
                next = Completed;
            }
            if (next == Cancelled || next == Failed || next == Completed) {
                finished_ = true;
                outcome_ = next == Cancelled ? Outcome::Cancelled
                           : next == Failed  ? Outcome::Failed
                                             : Outcome::Completed;
                ++finishCount_;
            }
        }
        switch (next) {
            case Cancelled:
                if (handler_) handler_->invokeCancellationCallback();
                return true;
            case Failed:
                if (handler_)
                    handler_->invokeErrorCallback(vesk::VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED, "scripted"));
                return true;
            case Paused:
                if (handler_) handler_->invokePausedCallback();
                return true;
            case Completed:
                if (handler_) handler_->invokeCompletionCallback();
                return true;
            case Nothing:
                break;
        }
        return false;
    }

    vesk_error cancel(bool quiet) override {
        std::vector<std::shared_ptr<Gate>> gates;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_) {
                return VESK_ERROR_NOT_CANCELLABLE;
            }
            if (cancelled_) {
                return VESK_ERROR_CANCELLED;
            }
            cancelled_ = true;
            quietCancel_ = quiet;
            if (handler_) {
                handler_->setCancelled(quiet);
            }
            gates = gatesLocked();
        }
        stop(gates);
        return VESK_ERROR_NONE;
    }

    uint32_t getAvailableWorkCount() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return 0;
        }
        if (cancelled_ || failed_ || (handedOut_ == units_ && !pausing_ && !idle_)) {
            return running_ == 0 && !nullIssued_ ? 1 : 0;
        }
        if (pausing_) {
            return running_ == 0 && !pauseNullIssued_ ? 1 : 0;
        }
        if (idle_) {
            return 0;
        }
        return units_ - handedOut_;
    }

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
        pauseNullIssued_ = false;
    }
    unsigned long getAsyncToken() override { return token_.load(); }
    void setAsyncToken(unsigned long token) override { token_ = token; }
    bool isSendRequest() override { return sendRequest_; }
    vesk_priority getPriority() override { return priority_; }
    bool shouldAutoResume() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return autoResume_;
    }
    void addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t length) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            monitorRecords_.push_back({selector, std::vector<uint8_t>(static_cast<uint8_t*>(data),
                                                                      static_cast<uint8_t*>(data) + length)});
        }
        if (handler_) {
            handler_->invokeMonitorCallback(selector, data, length);
        }
    }

    // --- What it did ---

    int finishCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finishCount_;
    }
    Outcome outcome() {
        std::lock_guard<std::mutex> lock(mutex_);
        return outcome_;
    }
    bool quietlyCancelled() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cancelled_ && quietCancel_;
    }
    int pausedNotifications() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pausedNotifications_;
    }
    // Units (NullWork included) whose onFinish has run.
    // Units whose unitEnded came before their onFinish.
    uint32_t unitsEndedBeforeFinish() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unitsEndedBeforeFinish_;
    }
    uint32_t unitsEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unitsEnded_;
    }
    uint32_t running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    // Its state in one line, for the message of a provider that never ended.
    std::string describe() {
        std::lock_guard<std::mutex> lock(mutex_);
        return "units " + std::to_string(units_) + " handed out " + std::to_string(handedOut_) + " running " +
               std::to_string(running_) + " ended " + std::to_string(unitsEnded_) + (pausing_ ? " pausing" : "") +
               (autoResume_ ? " auto-resume" : "") + (pauseNullIssued_ ? " pause-null-issued" : "") +
               (cancelled_ ? " cancelled" : "") + (failed_ ? " failed" : "") + (idle_ ? " idle" : "") +
               (nullIssued_ ? " null-issued" : "");
    }
    struct MonitorRecord {
        vesk_monitor_callback_selector selector;
        std::vector<uint8_t> bytes;
    };
    std::vector<MonitorRecord> monitorRecords() {
        std::lock_guard<std::mutex> lock(mutex_);
        return monitorRecords_;
    }

private:
    class Unit : public vesk::Work {
    public:
        Unit(FakeTransfer& transfer, UnitBehaviour behaviour)
            : transfer_(transfer), parent_(transfer.shared_from_this()), behaviour_(std::move(behaviour)) {}

        void startWork() override {
            if (behaviour_.gate) {
                static const std::atomic<bool> never{false};
                behaviour_.gate->wait(behaviour_.holdThroughCancel ? never : transfer_.stopped_);
            }
            if (behaviour_.during) {
                behaviour_.during();
            }
            finished_ = true;
            if (behaviour_.throws) {
                throw std::runtime_error("unit failed on purpose");
            }
        }
        void stopWork() override { transfer_.stop({behaviour_.gate}); }
        bool isFinished() override { return finished_; }
        std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override { return parent_; }
        int lastReceivedStatusCode() override { return 0; }
        vesk_error lastReceivedError() override { return behaviour_.fails ? VESK_ERROR_DOWNLOAD_FAILED : 0; }
        bool hasTimedOut() override { return behaviour_.timesOut; }

        const UnitBehaviour& behaviour() const { return behaviour_; }

    private:
        FakeTransfer& transfer_;
        const std::shared_ptr<vesk::WorkProvider> parent_;
        const UnitBehaviour behaviour_;
        std::atomic<bool> finished_{false};
    };

    std::vector<std::shared_ptr<Gate>> gatesLocked() const {
        std::vector<std::shared_ptr<Gate>> gates;
        for (const auto& work : units_list_) {
            if (auto* unit = dynamic_cast<Unit*>(work.get()); unit != nullptr && unit->behaviour().gate) {
                gates.push_back(unit->behaviour().gate);
            }
        }
        return gates;
    }
    // Lets the units that wait at a gate (without holdThroughCancel) go on.
    void stop(const std::vector<std::shared_ptr<Gate>>& gates) {
        stopped_ = true;
        for (const auto& gate : gates) {
            if (gate) {
                gate->poke();
            }
        }
    }

    const uint32_t units_;
    const vesk_priority priority_;
    const bool sendRequest_;
    const std::shared_ptr<vesk::ClientCallbackHandler> handler_;
    std::atomic<unsigned long> token_{0};
    std::atomic<bool> stopped_{false};

    std::mutex mutex_;
    // Guarded by mutex_:
    bool idle_ = false;
    bool pausing_ = false;
    bool autoResume_ = false;
    bool cancelled_ = false;
    bool quietCancel_ = false;
    bool failed_ = false;
    bool finished_ = false;
    bool nullIssued_ = false;
    bool pauseNullIssued_ = false;
    uint32_t handedOut_ = 0;
    uint32_t running_ = 0;
    uint32_t unitsEnded_ = 0;
    uint32_t unitsEndedBeforeFinish_ = 0;
    // Units heard of through unitEnded whose onFinish has not come yet.
    std::vector<vesk::Work*> heardEnded_;
    int finishCount_ = 0;
    int pausedNotifications_ = 0;
    Outcome outcome_ = Outcome::None;
    std::vector<MonitorRecord> monitorRecords_;
    std::list<std::unique_ptr<vesk::Work>> units_list_;
};

}  // namespace vesktest
