#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "vesk/mac/VESKAsyncToken.h"
#include "vesk/xplat/transfers/VeskNumberedRange.h"

namespace vesk {
class Request;
class WorkProvider;
}  // namespace vesk

// The common base of the platform request objects: the properties both network stacks share and
// the answers of a request that does nothing. A RequestWrapper forwards the engine's Work and
// Request operations to one of these.
//
// Threads: started and run by one worker; stopWork and the properties may be used from the thread
//   that cancels the transfer, so every property that changes after construction is atomic. The
//   URL is fixed at construction.
// Lifetime: held by shared pointer; the wrapper holds the lasting reference.
class VESKRequest : public VESKAsyncToken, public std::enable_shared_from_this<VESKRequest> {
public:
    explicit VESKRequest(std::string url = {}) : inURL_(std::move(url)) {}
    ~VESKRequest() override = default;

    virtual void startWork() {}
    virtual void stopWork() {}
    virtual void cleanup() {}
    virtual void notifyError(int code, const std::string& message) {
        (void)code;
        (void)message;
    }
    virtual void getCachedResponseData(std::string& data) { (void)data; }
    virtual bool isFinished() { return true; }
    virtual bool isCancelled() { return true; }
    virtual bool hasTimedOut() { return true; }
    virtual int getHttpStatus() { return 0; }
    virtual uint64_t getSourceLength() { return 0; }
    virtual std::shared_ptr<vesk::WorkProvider> parentWorkProvider() { return {}; }
    virtual vesk::VeskNumberedRange* numberedRange() { return &emptyRange_; }
    // The URL of the exchange's final response, after redirects; empty when there is none. The
    // network stacks answer it (VESKRequestCommon's hook).
    virtual std::string finalURL() { return std::string(); }
    // The URL whose server gave the response being handled (see vesk::Request::answeringURL);
    // the final URL unless a stack knows better.
    virtual std::string answeringURL() { return finalURL(); }

    const std::string& inURL() const { return inURL_; }

    // The engine object that stands for this request, handed back to the transfer with the status
    // and the headers; set by the wrapper for its lifetime.
    void setWrapper(vesk::Request* wrapper) { wrapper_.store(wrapper); }
    vesk::Request* wrapper() const { return wrapper_.load(); }

    std::atomic<bool> responseComplete{false};
    std::atomic<int> httpMethod{0};
    std::atomic<int> operationType{0};
    std::atomic<int> lastReceivedStatusCode{0};
    std::atomic<int> lastReceivedError{0};
    // The upload's source file or the download's output file; nullopt when the request has none.
    // Set at construction only.
    std::optional<std::string> inputFilePath;

private:
    const std::string inURL_;
    std::atomic<vesk::Request*> wrapper_{nullptr};
    vesk::VeskNumberedRange emptyRange_{0, 0, -1};
};
