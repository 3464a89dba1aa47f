#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "tests/support/vesk/FakeWorkProvider.h"
#include "vesk/xplat/engine/CallbackRegistry.h"
#include "vesk/xplat/engine/ClientCallbackHandler.h"
#include "vesk/xplat/engine/EngineTransferFactory.h"
#include "vesk/xplat/scheduling/NullWork.h"
#include "vesk/xplat/engine/VeskEngine.h"
#include "vesk/xplat/core/VeskError.h"
#include "vesk/xplat/scheduling/Work.h"
#include "vesk/xplat/scheduling/WorkProvider.h"

namespace vesktest {

// Holds units in their startWork until opened (or until the unit is stopped); every wait is
// bounded so that a test cannot hang on it.
class Gate {
public:
    explicit Gate(bool open = true) : open_(open) {}
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void poke() {
        std::lock_guard<std::mutex> lock(mutex_);
        changed_.notify_all();
    }
    // Waits until open or `stopped` is set; false after the bound.
    bool wait(const std::atomic<bool>& stopped) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        const bool released =
            changed_.wait_for(lock, std::chrono::seconds(20), [&] { return open_ || stopped.load(); });
        --waiting_;
        return released;
    }
    // How many units are held at the gate now.
    int waiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        return waiting_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_;
    int waiting_ = 0;
};

// What a fake transfer does once its units have run.
enum class FakeOutcome { Complete, Fail, NoWork };

struct FakeScript {
    int units = 1;
    FakeOutcome outcome = FakeOutcome::Complete;
    std::shared_ptr<Gate> gate;  // null: units end at once
    bool holdThroughCancel = false;  // a cancelled unit still waits for the gate
};

// A transfer reduced to what the scheduler and the callback handler see: it hands out `units`
// units, ends with one final notification through its handler, can be cancelled and paused, and
// delivers the cancellation of an idle transfer through a NullWork, as the real transfers do.
class FakeTransfer : public FakeWorkProvider, public std::enable_shared_from_this<FakeTransfer> {
public:
    FakeTransfer(std::shared_ptr<vesk::ClientCallbackHandler> handler, FakeScript script, vesk_priority priority,
                 bool sendRequest)
        : FakeWorkProvider(priority, sendRequest),
          handler_(std::move(handler)),
          script_(std::move(script)),
          remaining_(script_.outcome == FakeOutcome::NoWork ? 0 : script_.units) {}

    vesk::Work* getNextWork() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return nullptr;
        }
        if (cancelled_) {
            if (active_ > 0 || nullIssued_) {
                return nullptr;
            }
            nullIssued_ = true;
            units_.push_back(std::make_unique<vesk::NullWork>(shared_from_this()));
            return units_.back().get();
        }
        if (pausing_) {
            return nullptr;
        }
        if (remaining_ == 0) {
            // Paused after its last unit ended: it finishes through a unit that does nothing.
            if (active_ > 0 || nullIssued_ || script_.outcome == FakeOutcome::NoWork) {
                return nullptr;
            }
            nullIssued_ = true;
            units_.push_back(std::make_unique<vesk::NullWork>(shared_from_this()));
            return units_.back().get();
        }
        --remaining_;
        ++active_;
        units_.push_back(std::make_unique<Unit>(*this));
        return units_.back().get();
    }

    bool onFinish(vesk::Work* work) override {
        enum { Nothing, Cancelled, Paused, Completed } next = Nothing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dynamic_cast<Unit*>(work) != nullptr) {
                --active_;
            }
            units_.remove_if([work](const std::unique_ptr<vesk::Work>& unit) { return unit.get() == work; });
            if (finished_) {
                return true;
            }
            if (cancelled_ && active_ == 0) {
                finished_ = true;
                next = Cancelled;
            } else if (pausing_ && active_ == 0) {
                next = Paused;
            } else if (!cancelled_ && remaining_ == 0 && active_ == 0) {
                finished_ = true;
                next = Completed;
            }
        }
        switch (next) {
        case Cancelled:
            handler_->invokeCancellationCallback();
            return true;
        case Paused:
            handler_->invokePausedCallback();
            return true;
        case Completed:
            if (script_.outcome == FakeOutcome::Fail) {
                handler_->invokeErrorCallback(vesk::VeskError::MakeShared(VESK_ERROR_DOWNLOAD_FAILED, "scripted"));
            } else {
                handler_->invokeCompletionCallback();
            }
            return true;
        case Nothing:
            break;
        }
        return false;
    }

    vesk_error cancel(bool quiet) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (finished_) {
                return VESK_ERROR_NOT_CANCELLABLE;
            }
            if (cancelled_) {
                return VESK_ERROR_CANCELLED;
            }
            cancelled_ = true;
            handler_->setCancelled(quiet);
            stopped_ = true;
        }
        if (script_.gate) {
            script_.gate->poke();
        }
        return VESK_ERROR_NONE;
    }

    uint32_t getAvailableWorkCount() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (finished_) {
            return 0;
        }
        if (cancelled_) {
            return active_ == 0 && !nullIssued_ ? 1 : 0;
        }
        if (pausing_) {
            return 0;
        }
        if (remaining_ == 0) {
            return active_ == 0 && !nullIssued_ && script_.outcome != FakeOutcome::NoWork ? 1 : 0;
        }
        return static_cast<uint32_t>(remaining_);
    }
    void addMonitoredData(vesk_monitor_callback_selector selector, void* data, uint64_t length) override {
        handler_->invokeMonitorCallback(selector, data, length);
    }

private:
    class Unit : public vesk::Work {
    public:
        explicit Unit(FakeTransfer& transfer) : transfer_(transfer), parent_(transfer.shared_from_this()) {}
        void startWork() override {
            if (transfer_.script_.gate) {
                static const std::atomic<bool> never{false};
                transfer_.script_.gate->wait(transfer_.script_.holdThroughCancel ? never : transfer_.stopped_);
            }
            finished_ = true;
        }
        void stopWork() override {
            transfer_.stopped_ = true;
            if (transfer_.script_.gate) {
                transfer_.script_.gate->poke();
            }
        }
        bool isFinished() override { return finished_; }
        std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override { return parent_; }
        int lastReceivedStatusCode() override { return 0; }
        vesk_error lastReceivedError() override { return VESK_ERROR_NONE; }
        bool hasTimedOut() override { return false; }

    private:
        FakeTransfer& transfer_;
        const std::shared_ptr<vesk::WorkProvider> parent_;
        std::atomic<bool> finished_{false};
    };

    const std::shared_ptr<vesk::ClientCallbackHandler> handler_;
    const FakeScript script_;
    std::atomic<bool> stopped_{false};

    // Guarded by mutex_ (with the flags of FakeWorkProvider):
    int remaining_;
    int active_ = 0;
    bool nullIssued_ = false;
    std::list<std::unique_ptr<vesk::Work>> units_;
};

// Makes a FakeTransfer for every start operation, each with its own callback handler as the real
// factory does, and records what it was asked.
class FakeTransferFactory : public vesk::EngineTransferFactory {
public:
    struct Made {
        std::string operation;
        std::string url;
        std::string path;
        long long size = 0;
        uint64_t start = 0;
        uint64_t length = 0;
        bool requestCompression = false;
        void* context = nullptr;
    };

    // The script of every transfer made from now on.
    void setScript(FakeScript script) {
        std::lock_guard<std::mutex> lock(mutex_);
        script_ = std::move(script);
    }
    // What making a transfer throws from now on: nothing, a standard exception or a platform error.
    enum class Throws { Nothing, StdException, PlatformError };
    void setThrows(Throws throws) {
        std::lock_guard<std::mutex> lock(mutex_);
        throws_ = throws;
    }
    std::vector<Made> made() {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

    std::shared_ptr<vesk::WorkProvider> createDownloadToMemoryTransfer(vesk::VeskEngine& engine, const char* url,
                                                                       vesk_transfer_type, vesk_priority priority,
                                                                       void* context) override {
        return make(engine, Made{"downloadToMemory", url, "", 0, 0, 0, false, context}, priority, false);
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadRangeToMemoryTransfer(vesk::VeskEngine& engine, const char* url,
                                                                            uint64_t start, uint64_t length,
                                                                            vesk_transfer_type, vesk_priority priority,
                                                                            void* context) override {
        return make(engine, Made{"downloadRangeToMemory", url, "", 0, start, length, false, context}, priority, false);
    }
    std::shared_ptr<vesk::WorkProvider> createUploadFromMemoryTransfer(vesk::VeskEngine& engine, vesk_http_verb,
                                                                       const char* url, vesk_priority priority,
                                                                       void* context) override {
        return make(engine, Made{"uploadFromMemory", url, "", 0, 0, 0, false, context}, priority, false);
    }
    std::shared_ptr<vesk::WorkProvider> createSendRequestTransfer(vesk::VeskEngine& engine, vesk_http_verb,
                                                                  const char* url, vesk_priority priority,
                                                                  bool requestCompression, void* context) override {
        return make(engine, Made{"sendRequest", url, "", 0, 0, 0, requestCompression, context}, priority, true);
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadTransfer(vesk::VeskEngine& engine, const char* url,
                                                               const char* filePath, vesk_transfer_type,
                                                               vesk_priority priority, long long size,
                                                               void* context) override {
        return make(engine, Made{"download", url, filePath, size, 0, 0, false, context}, priority, false);
    }
    std::shared_ptr<vesk::WorkProvider> createUploadTransfer(vesk::VeskEngine& engine, vesk_http_verb,
                                                             const char* url, const char* filePath,
                                                             vesk_transfer_type, vesk_priority priority,
                                                             void* context) override {
        return make(engine, Made{"upload", url, filePath, 0, 0, 0, false, context}, priority, false);
    }

private:
    std::shared_ptr<vesk::WorkProvider> make(vesk::VeskEngine& engine, Made made, vesk_priority priority,
                                             bool sendRequest) {
        FakeScript script;
        Throws throws;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            made_.push_back(made);
            script = script_;
            throws = throws_;
        }
        if (throws == Throws::StdException) {
            throw std::runtime_error("transfer could not be made");
        }
        if (throws == Throws::PlatformError) {
            throw platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 12));
        }
        auto handler =
            std::make_shared<vesk::ClientCallbackHandler>(&engine, engine.getCallbackRegistry(), made.context);
        return std::make_shared<FakeTransfer>(std::move(handler), std::move(script), priority, sendRequest);
    }

    std::mutex mutex_;
    FakeScript script_;
    Throws throws_ = Throws::Nothing;
    std::vector<Made> made_;
};

}  // namespace vesktest
