/*
 * Replaces the engine's transfer factory in tests. Every create call records a Made entry and
 * returns a new FakeTransfer shaped by the current FakeScript, or throws as setThrows chose. The
 * script and the throw choice are copied under the mutex once per call, so setScript and setThrows
 * affect only transfers made later. Each transfer gets its own ClientCallbackHandler, built from
 * the engine, its callback registry and the start's context, so its single final notification
 * reaches the client callbacks registered on that engine.
 */
#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/foundation/ErrorException.h"
#include "tests/support/vesk/FakeTransfer.h"
#include "tests/support/vesk/Gate.h"
#include "vesk/xplat/seams/ClientCallbackHandler.h"
#include "vesk/xplat/seams/EngineTransferFactory.h"
#include "vesk/xplat/seams/VeskEngine.h"

namespace vesktest {

// What a fake transfer made by the factory does once its units have run.
enum class FakeOutcome { Complete, Fail, NoWork };

// The plan for each transfer the factory makes; it is copied into the transfer's behaviour
// function when the transfer is made.
struct FakeScript {
    // Cast to uint32_t when the transfer is made. With the default of 1 and Complete, one unit
    // runs and the transfer completes.
    int units = 1;
    FakeOutcome outcome = FakeOutcome::Complete;  // Fail: the last unit fails; NoWork: no unit, no end
    std::shared_ptr<Gate> gate;                   // null: units end at once
    bool holdThroughCancel = false;               // a cancelled unit still waits for the gate
};

// Makes a FakeTransfer for every start operation, each with its own callback handler as the real
// factory does, and records what it was asked.
class FakeTransferFactory : public vesk::EngineTransferFactory {
public:
    // One record per create call. Fields an operation does not take stay at their defaults: for
    // downloadToMemory, for example, path is empty and size, start and length are zero.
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
    // Returns a copy, so a test can read it while other threads are still making transfers.
    std::vector<Made> made() {
        std::lock_guard<std::mutex> lock(mutex_);
        return made_;
    }

    // The transfer type and HTTP verb of the create calls are neither recorded nor passed on.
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
        // The only create call that marks its transfer as a send-request and records
        // requestCompression.
        return make(engine, Made{"sendRequest", url, "", 0, 0, 0, requestCompression, context}, priority, true);
    }
    std::shared_ptr<vesk::WorkProvider> createDownloadTransfer(vesk::VeskEngine& engine, const char* url,
                                                               const char* filePath, vesk_transfer_type,
                                                               vesk_priority priority, long long size,
                                                               void* context) override {
        return make(engine, Made{"download", url, filePath, size, 0, 0, false, context}, priority, false);
    }
    std::shared_ptr<vesk::WorkProvider> createUploadTransfer(vesk::VeskEngine& engine, vesk_http_verb, const char* url,
                                                             const char* filePath, vesk_transfer_type,
                                                             vesk_priority priority, void* context) override {
        return make(engine, Made{"upload", url, filePath, 0, 0, 0, false, context}, priority, false);
    }

private:
    std::shared_ptr<vesk::WorkProvider> make(vesk::VeskEngine& engine, Made made, vesk_priority priority,
                                             bool sendRequest) {
        FakeScript script;
        Throws throws;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Recorded before the throw check, so a create call that throws still shows in made().
            made_.push_back(made);
            script = script_;
            throws = throws_;
        }
        if (throws == Throws::StdException) {
            throw std::runtime_error("transfer could not be made");
        }
        if (throws == Throws::PlatformError) {
            // A platform::ErrorException in the POSIX error domain, the second kind of failure a
            // test can choose.
            throw platform::ErrorException(platform::Error(platform::kPOSIXErrorDomain, 12));
        }
        auto handler =
            std::make_shared<vesk::ClientCallbackHandler>(&engine, engine.getCallbackRegistry(), made.context);
        auto transfer = std::make_shared<FakeTransfer>(static_cast<uint32_t>(script.units), priority, sendRequest,
                                                       std::move(handler));
        // With NoWork, neverEnd makes the transfer hand out no units, so it ends only when
        // cancelled.
        if (script.outcome == FakeOutcome::NoWork) {
            transfer->neverEnd();
        }
        // Captures the script by value, so each unit's behaviour comes from the script as it was
        // when this transfer was made.
        transfer->behaviourFor = [script](uint32_t index) {
            UnitBehaviour behaviour;
            behaviour.gate = script.gate;
            behaviour.holdThroughCancel = script.holdThroughCancel;
            // Only the last unit fails: with units set to 3, indices 0, 1 and 2 are handed out and
            // only index 2 has fails set.
            behaviour.fails = script.outcome == FakeOutcome::Fail && index + 1 == static_cast<uint32_t>(script.units);
            return behaviour;
        };
        return transfer;
    }

    // Guards script_, throws_ and made_, since create calls and the test's setters can come from
    // different threads.
    std::mutex mutex_;
    FakeScript script_;
    Throws throws_ = Throws::Nothing;
    std::vector<Made> made_;
};

}  // namespace vesktest
