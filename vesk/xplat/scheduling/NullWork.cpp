/*
 * A unit that does nothing: starting it only marks it finished, and its reports are fixed at
 * status 0, no error and no timeout.
 */
#include "vesk/xplat/scheduling/NullWork.h"

#include <utility>

namespace vesk {

NullWork::NullWork(std::shared_ptr<WorkProvider> parent) : parent(std::move(parent)) {}

// Finishing at once lets the scheduler go straight on to the parent's onFinish.
void NullWork::startWork() { finished = true; }

void NullWork::stopWork() {}

bool NullWork::isFinished() { return finished; }

std::shared_ptr<WorkProvider> NullWork::parentWorkProvider() { return parent; }

int NullWork::lastReceivedStatusCode() { return 0; }

vesk_error NullWork::lastReceivedError() { return 0; }

bool NullWork::hasTimedOut() { return false; }

}  // namespace vesk
