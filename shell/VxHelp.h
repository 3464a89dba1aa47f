#pragma once

#include <lua.hpp>

// The Lua namespace VxHelp's native part: displayClientPage(pageId) shows a page of the help
// viewer and answers the viewer's result as a "Display Page Return Code" named integer (a code
// outside the table comes back with no name). A page id that is not a string is a Lua error, and
// the viewer is not asked. The kernel finds the loader by name; nothing in the executable calls
// it. Main thread only.
extern "C" int private_load_VxHelp(lua_State* L);
