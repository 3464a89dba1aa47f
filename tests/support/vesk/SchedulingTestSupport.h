/*
 * Gives the scheduling tests doubles they drive by hand. FakeProvider hands out heap-allocated
 * FakeUnits whose behaviour comes from behaviourFor; each unit keeps its provider alive through a
 * shared_ptr, and onFinish takes the unit back, deletes it and decides whether the provider has
 * ended. A FakeProvider must be owned by a std::shared_ptr before getNextWork runs, since that
 * calls shared_from_this. DiagnosticsRecorder reaches itself from the engine's context-free
 * callbacks through one static pointer, so only one should be alive at a time.
 */
#pragma once

// Fakes for the scheduling tests: a hand-driven clock, a recorder of log lines and assertions, a
// gate for units that must block, and a scripted work provider whose units can block, time out,
// fail or throw.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/Eventually.h"
#include "tests/support/vesk/FakeWorkProvider.h"
#include "vesk/xplat/scheduling/MillisecondClock.h"
#include "vesk/xplat/core/VeskAssert.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/scheduling/WorkProvider.h"
#include "vesk/xplat/api/vesk_log.h"

namespace schedtest {

using namespace std::chrono_literals;

// advance adds atomically, so a worker thread reading through clock() sees the new time without
// further locking.
class ManualClock {
public:
    explicit ManualClock(int64_t start = 1'000'000'000) : now_(start) {}
    vesk::MillisecondClock clock() {
        // The function captures this and reads the counter at each call, so later advances are
        // seen, and the ManualClock must outlive every copy handed out.
        return [this] { return now_.load(); };
    }
    void advance(int64_t milliseconds) { now_ += milliseconds; }
    int64_t now() const { return now_.load(); }

private:
    std::atomic<int64_t> now_;
};

// Registers the process-wide logging and assert callbacks for its life.
class DiagnosticsRecorder {
public:
    struct Assertion {
        bool condition;
        std::string text;
    };

    // The static pointer is set before the callbacks are registered, so the first line or
    // assertion that arrives already finds this recorder.
    explicit DiagnosticsRecorder(vesk_log_level level = VESK_LOG_LEVEL_INFO) {
        current() = this;
        veskSetLoggingLevel(level);
        // No context is passed; onLog and onAssert find the recorder through current().
        veskSetLoggingCallback(&DiagnosticsRecorder::onLog, nullptr);
        veskSetAssertCallback(&DiagnosticsRecorder::onAssert);
    }
    // Removes the callbacks before clearing the pointer and leaves the level at WARN, whatever it
    // was before construction.
    ~DiagnosticsRecorder() {
        veskSetAssertCallback(nullptr);
        veskSetLoggingCallback(nullptr, nullptr);
        veskSetLoggingLevel(VESK_LOG_LEVEL_WARN);
        current() = nullptr;
    }
    DiagnosticsRecorder(const DiagnosticsRecorder&) = delete;
    DiagnosticsRecorder& operator=(const DiagnosticsRecorder&) = delete;

    std::vector<std::string> lines(vesk_log_level level) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> result;
        for (const auto& [lineLevel, text] : lines_) {
            if (lineLevel == level) {
                result.push_back(text);
            }
        }
        return result;
    }
    int countLinesContaining(const std::string& part) {
        std::lock_guard<std::mutex> lock(mutex_);
        int count = 0;
        for (const auto& line : lines_) {
            // Counts lines, not occurrences: a line holding `part` twice adds one.
            count += line.second.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    std::vector<Assertion> assertions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return assertions_;
    }
    std::vector<std::string> failedAssertions() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> result;
        for (const auto& assertion : assertions_) {
            if (!assertion.condition) {
                result.push_back(assertion.text);
            }
        }
        return result;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
        assertions_.clear();
    }

private:
    // A function-local static holds the single pointer for the process; lines or assertions
    // arriving while it is null are dropped.
    static DiagnosticsRecorder*& current() {
        static DiagnosticsRecorder* recorder = nullptr;
        return recorder;
    }
    static void onLog(vesk_log_level level, const char* message, const char*, const char*, int, void*) {
        if (DiagnosticsRecorder* recorder = current()) {
            std::lock_guard<std::mutex> lock(recorder->mutex_);
            recorder->lines_.emplace_back(level, message);
        }
    }
    static void onAssert(bool condition, const char* text) {
        if (DiagnosticsRecorder* recorder = current()) {
            std::lock_guard<std::mutex> lock(recorder->mutex_);
            recorder->assertions_.push_back({condition, text});
        }
    }

    std::mutex mutex_;
    std::vector<std::pair<vesk_log_level, std::string>> lines_;
    std::vector<Assertion> assertions_;
};

// Opens once; waits are bounded so that a missed opening fails a test instead of hanging it.
class Gate {
public:
    // open_ changes under the mutex, so a waiter cannot test the predicate between the change and
    // its sleep; the notify can then happen unlocked.
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Returns true at once if already open, false when the limit passes first.
    bool wait(std::chrono::milliseconds limit = 10s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return open_; });
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

using testsupport::eventually;

// A provider for the queue tests: everything it answers is set by the test.
class StaticProvider : public vesk::WorkProvider {
public:
    StaticProvider(unsigned long token, vesk_priority priority, uint32_t work)
        : token_(token), priority_(priority), work_(work) {}

    vesk::Work* getNextWork() override { return nullptr; }
    bool onFinish(vesk::Work*) override { return false; }
    bool isFinished() override { return false; }
    // Counts each call by its kind and always reports success.
    vesk_error cancel(bool quiet) override {
        (quiet ? quietCancels : loudCancels)++;
        return 0;
    }
    bool pause(bool) override { return true; }
    bool wasCancelled() override { return false; }
    bool isPausing() override { return false; }
    void resetIsPausing() override {}
    // Tells the scheduler how much work exists even though getNextWork never yields a unit, so a
    // test can set the queue's view of the provider directly.
    uint32_t getAvailableWorkCount() override { return work_; }
    unsigned long getAsyncToken() override { return token_; }
    void setAsyncToken(unsigned long token) override { token_ = token; }
    bool isSendRequest() override { return false; }
    vesk_priority getPriority() override { return priority_; }
    bool shouldAutoResume() override { return false; }
    void addMonitoredData(vesk_monitor_callback_selector, void*, uint64_t) override {}

    void setWork(uint32_t work) { work_ = work; }

    int quietCancels = 0;
    int loudCancels = 0;

private:
    unsigned long token_;
    vesk_priority priority_;
    uint32_t work_;
};

// How one unit of a FakeProvider behaves when it runs.
struct UnitBehaviour {
    bool timesOut = false;
    bool fails = false;        // the provider ends with an error once its running units have ended
    bool throws = false;       // startWork throws std::runtime_error
    std::function<void()> during;  // runs inside startWork (may block on a gate)
};

class FakeProvider;

// Made with new by FakeProvider::getNextWork and deleted by FakeProvider::onFinish; its shared_ptr
// keeps the provider alive while the unit exists.
class FakeUnit : public vesk::Work {
public:
    FakeUnit(std::shared_ptr<FakeProvider> parent, UnitBehaviour behaviour, bool finalUnit)
        : parent_(std::move(parent)), behaviour_(std::move(behaviour)), finalUnit_(finalUnit) {}

    void startWork() override;
    void stopWork() override {}
    bool isFinished() override { return finished_; }
    std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override;
    int lastReceivedStatusCode() override { return 0; }
    // A nonzero error only for a unit whose behaviour fails.
    vesk_error lastReceivedError() override { return behaviour_.fails ? 7 : 0; }
    bool hasTimedOut() override { return behaviour_.timesOut; }

    const UnitBehaviour& behaviour() const { return behaviour_; }
    bool finalUnit() const { return finalUnit_; }

private:
    std::shared_ptr<FakeProvider> parent_;
    UnitBehaviour behaviour_;
    bool finalUnit_;
    // Atomic because startWork sets it on a worker thread while others may read it.
    std::atomic<bool> finished_{false};
};

// A transfer-like provider: `units` units, handed out while it is not pausing; a cancel or a failed
// unit ends it once its running units have ended (a cancelled idle provider hands out one final
// unit to get there). It records how often it finished, which must be exactly once.
class FakeProvider : public vesktest::FakeWorkProvider, public std::enable_shared_from_this<FakeProvider> {
public:
    enum class Outcome { None, Completed, Failed, Cancelled };

    explicit FakeProvider(uint32_t units, vesk_priority priority = 0, bool sendRequest = false)
        : FakeWorkProvider(priority, sendRequest), units_(units) {}

    // Decides each new unit's behaviour (set before submitting).
    std::function<UnitBehaviour(uint32_t index)> behaviourFor;

    // With units_ = 3 and no pause, calls return units with indices 0, 1 and 2, then null. Each
    // unit returned raises running_, which onFinish lowers again.
    vesk::Work* getNextWork() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return nullptr;
        }
        if (cancelled_ || failed_) {
            // The final unit is counted in running_, so its onFinish is the one that sees zero
            // running and ends the provider.
            if (running_ == 0 && !finalHandedOut_) {
                finalHandedOut_ = true;
                ++running_;
                return new FakeUnit(shared_from_this(), UnitBehaviour{}, true);
            }
            return nullptr;
        }
        if (pausing_ || handedOut_ >= units_) {
            return nullptr;
        }
        // behaviourFor runs with mutex_ held, so it must not call a method of this provider that
        // locks the mutex.
        const uint32_t index = handedOut_++;
        ++running_;
        UnitBehaviour behaviour = behaviourFor ? behaviourFor(index) : UnitBehaviour{};
        return new FakeUnit(shared_from_this(), std::move(behaviour), false);
    }

    bool onFinish(vesk::Work* work) override {
        // Declared before the lock, the unit is destroyed after the mutex is released, on every
        // return path.
        std::unique_ptr<FakeUnit> unit(static_cast<FakeUnit*>(work));
        std::lock_guard<std::mutex> lock(mutex_);
        --running_;
        ++unitsEnded_;
        // The final unit counts neither as completed nor as failed.
        if (!unit->finalUnit()) {
            ++completed_;
            if (unit->behaviour().fails) {
                failed_ = true;
            }
        }
        // Returns true only on the call that ends the provider or reports a pause; while any unit
        // runs it returns false.
        if (running_ != 0 || finished_) {
            return false;
        }
        if (cancelled_) {
            finishLocked(Outcome::Cancelled);
            return true;
        }
        // A failure outranks completion: completed_ also counts failed units, so with units_ = 2
        // and one failing, completed_ reaches 2 but the outcome is Failed.
        if (failed_) {
            finishLocked(Outcome::Failed);
            return true;
        }
        if (completed_ == units_) {
            finishLocked(Outcome::Completed);
            return true;
        }
        // Each onFinish that leaves nothing running while pausing adds one notification; pausing_
        // stays set until resetIsPausing.
        if (pausing_) {
            ++pausedNotifications_;
            return true;
        }
        return false;
    }

    vesk_error cancel(bool quiet) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A repeated or late cancel returns 5 and keeps the quiet flag of the first.
        if (finished_ || cancelled_) {
            return 5;
        }
        cancelled_ = true;
        quietCancel_ = quiet;
        return 0;
    }
    uint32_t getAvailableWorkCount() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return 0;
        }
        if (cancelled_ || failed_) {
            // Mirrors getNextWork, so the count reported and the unit handed out agree.
            return running_ == 0 && !finalHandedOut_ ? 1 : 0;
        }
        if (pausing_) {
            return 0;
        }
        // Cannot underflow: getNextWork stops handing out at units_.
        return units_ - handedOut_;
    }
    void addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Copies `length` bytes from `data` at once, so the caller's buffer need not outlive the
        // call.
        monitorRecords_.push_back({selector, std::vector<uint8_t>(static_cast<uint8_t*>(data),
                                                                  static_cast<uint8_t*>(data) + length)});
    }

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
    uint32_t unitsEnded() {
        std::lock_guard<std::mutex> lock(mutex_);
        return unitsEnded_;
    }
    uint32_t running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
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
    // Caller holds mutex_; finishCount_ counts every call so a test can see a second finish.
    void finishLocked(Outcome outcome) {
        finished_ = true;
        outcome_ = outcome;
        ++finishCount_;
    }

    const uint32_t units_;
    // Guarded by mutex_ (with the flags of FakeWorkProvider):
    uint32_t handedOut_ = 0;
    uint32_t running_ = 0;
    uint32_t completed_ = 0;
    uint32_t unitsEnded_ = 0;
    bool quietCancel_ = false;
    bool failed_ = false;
    bool finalHandedOut_ = false;
    int finishCount_ = 0;
    int pausedNotifications_ = 0;
    Outcome outcome_ = Outcome::None;
    std::vector<MonitorRecord> monitorRecords_;
};

// `during` runs first, so a unit blocked in it still reports unfinished; finished_ is set before
// the throw, so a throwing unit reports finished.
inline void FakeUnit::startWork() {
    if (behaviour_.during) {
        behaviour_.during();
    }
    finished_ = true;
    if (behaviour_.throws) {
        throw std::runtime_error("unit failed on purpose");
    }
}

// Returns the owning pointer itself, typed as the provider interface.
inline std::shared_ptr<vesk::WorkProvider> FakeUnit::parentWorkProvider() { return parent_; }

}  // namespace schedtest
