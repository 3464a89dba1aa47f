/*
 * Runs the transfer's step once on a worker and records whether it came to its end.
 */
#include "vesk/xplat/scheduling/LocalWork.h"

#include <utility>

namespace vesk {

LocalWork::LocalWork(std::shared_ptr<WorkProvider> parent, Step step)
    : parent_(std::move(parent)), step_(std::move(step)) {}

void LocalWork::startWork() {
    // With no step the unit counts as completed at once; the step polls stopAsked_, which stopWork
    // sets.
    const bool completed = step_ ? step_([this] { return stopAsked_.load(); }) : true;
    // Stored before finished_, so a reader that sees the unit finished also sees its outcome.
    completed_ = completed;
    finished_ = true;
}

void LocalWork::stopWork() { stopAsked_ = true; }

bool LocalWork::isFinished() { return finished_; }

std::shared_ptr<WorkProvider> LocalWork::parentWorkProvider() { return parent_; }

int LocalWork::lastReceivedStatusCode() { return completed_ ? 200 : 0; }

vesk_error LocalWork::lastReceivedError() { return VESK_ERROR_NONE; }

bool LocalWork::hasTimedOut() { return false; }

}  // namespace vesk
