/*
 * Runs the throw hook without a Lua state, then throws ProgramError.
 */
#include "platform/vxkernel/ProgramError.h"

#include "platform/vxkernel/ThrowHook.h"

void VxThrowProgramError(const char* message) {
    const char* text = message != nullptr ? message : "";
    vx::ThrowHook::run(nullptr, text);
    throw vx::ProgramError(text);
}
