#pragma once

#include <string>

#include "platform/foundation/Bundle.h"

namespace vx {

// runLuaScript: of a bundle: runs the script `name` of the bundle's resources ("ProgressCenter.lua")
// on a temporary state of the main universe, through the call pattern (skipped while the universe
// closes; a Lua error thrown as vx::LuaError once the state has ended).
//
// `name` is a file name of the resources folder; a name with a "/" or one that names no file is
// refused with false (and a log line), as is a skipped call. True when the script ran.
bool runLuaScript(const platform::Bundle& bundle, const std::string& name);

}  // namespace vx
