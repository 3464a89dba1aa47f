#pragma once

#include <stdexcept>
#include <string>

namespace vx {

// A Lua error carried through native code. Lua code that fails inside a protected call comes back
// to native code as this exception, thrown only after the protected call has returned, so that it
// never unwinds through Lua's own frames. The message is the Lua error value as text.
class LuaError : public std::runtime_error {
public:
    explicit LuaError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vx
