#pragma once

#include <memory>
#include <string>

#include "vesk/mac/Request.h"

class VESKRequest;

// The engine object that stands for one platform request: every Work and Request operation is
// forwarded to the request object unchanged. Without an object it answers 0, false, nothing or an
// empty pointer.
//
// Threads: those of the request object it forwards to.
// Lifetime: holds the only lasting reference to the object; deleting the wrapper releases it, and
//   the object's own clean-up closes whatever is still open.
class RequestWrapper : public vesk::Request {
public:
    explicit RequestWrapper(std::shared_ptr<VESKRequest> request);
    ~RequestWrapper() override;

    void startWork() override;
    void stopWork() override;
    bool isFinished() override;
    std::shared_ptr<vesk::WorkProvider> parentWorkProvider() override;
    int lastReceivedStatusCode() override;
    vesk_error lastReceivedError() override;
    bool hasTimedOut() override;
    vesk::VeskNumberedRange* numberedRange() override;
    void getCachedResponseData(std::string& data) override;
    uint64_t getSourceLength() override;
    std::string answeringURL() override;

    // The object forwarded to (tests and the request classes' own diagnostics).
    const std::shared_ptr<VESKRequest>& requestObject() const { return request_; }

private:
    std::shared_ptr<VESKRequest> request_;
};
