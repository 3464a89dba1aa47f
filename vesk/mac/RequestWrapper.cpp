/*
 * Forwards each engine call to the held platform request object and answers a neutral value when
 * the pointer is null. The constructor and destructor set and clear the object's back pointer to
 * this wrapper.
 */
#include "vesk/mac/RequestWrapper.h"

#include <utility>

#include "vesk/mac/VESKRequest.h"

RequestWrapper::RequestWrapper(std::shared_ptr<VESKRequest> request) : request_(std::move(request)) {
    if (request_) request_->setWrapper(this);
}

RequestWrapper::~RequestWrapper() {
    // Other shared owners may keep the object alive, so its back pointer is cleared before this
    // wrapper goes.
    if (request_) request_->setWrapper(nullptr);
}

void RequestWrapper::startWork() {
    if (request_) request_->startWork();
}

void RequestWrapper::stopWork() {
    if (request_) request_->stopWork();
}

bool RequestWrapper::isFinished() { return request_ ? request_->isFinished() : false; }

std::shared_ptr<vesk::WorkProvider> RequestWrapper::parentWorkProvider() {
    return request_ ? request_->parentWorkProvider() : nullptr;
}

// Both counters are atomic loads; the error is cast from its stored int.
int RequestWrapper::lastReceivedStatusCode() { return request_ ? request_->lastReceivedStatusCode.load() : 0; }

vesk_error RequestWrapper::lastReceivedError() {
    return request_ ? static_cast<vesk_error>(request_->lastReceivedError.load()) : static_cast<vesk_error>(0);
}

bool RequestWrapper::hasTimedOut() { return request_ ? request_->hasTimedOut() : false; }

// The pointer refers into the request object and stays valid only while that object lives.
vesk::VeskNumberedRange* RequestWrapper::numberedRange() { return request_ ? request_->numberedRange() : nullptr; }

void RequestWrapper::getCachedResponseData(std::string& data) {
    if (request_) request_->getCachedResponseData(data);
}

uint64_t RequestWrapper::getSourceLength() { return request_ ? request_->getSourceLength() : 0; }

std::string RequestWrapper::answeringURL() { return request_ ? request_->answeringURL() : std::string(); }
