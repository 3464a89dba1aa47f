#pragma once

#include <lua.hpp>

// The Lua namespace VxHelpWorker: initializeClient(first, second, third) initialises the help
// viewer's client with the three strings, in that order, with an empty completion and 0 between the
// second and the third, and answers the client's result as an "Init Return Code" named integer (a code
// outside the table comes back with no name). An argument that is not a string is a Lua error, and
// the client is not asked. The kernel finds the loader by name; nothing in the executable calls
// it. Main thread only.
extern "C" int private_load_VxHelpWorker(lua_State* L);
