#pragma once

#include <stdexcept>
#include <string>

struct lua_State;

namespace vx {

// A program error: native code found a state that should not happen ("Pointer was null: result").
// Raised by VxThrowProgramError; inside a function called from Lua it reaches the Lua caller as a
// Lua error with the same message.
class ProgramError : public std::runtime_error {
public:
    explicit ProgramError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vx

// Raises a program error with `message`, after running the throw hook.
[[noreturn]] void VxThrowProgramError(const char* message);
