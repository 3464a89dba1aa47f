/*
 * Gives every state machine one shared way to report a move; the trace is written after the error
 * branch, so a disallowed move is traced too when the assertion returns.
 */
#include "vesk/xplat/transfers/StateMove.h"

#include <string>

#include "vesk/xplat/api/vesk_log.h"
#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

void StateMove::report(const char* machine, unsigned long token, const char* fromName, const char* toName,
                       bool allowed) {
    if (!allowed) {
        VESK_LOG_ERROR("%s %lu: no move from %s to %s", machine, token, fromName, toName);
        invokeVeskAssert(false, std::string(machine) + "::isAllowedMove(previous, next)");
    }
    VESK_LOG_TRACE("%s %lu: %s -> %s", machine, token, fromName, toName);
}

}  // namespace vesk
