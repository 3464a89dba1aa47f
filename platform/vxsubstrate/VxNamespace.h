#pragma once

#include <string>

#include <lua.hpp>

// Lua namespaces: named tables of functions shared by native code and scripts.
//
// A namespace is made, the first time it is imported, from up to three parts, native first:
// - a native loader found by name in the process ("<name>_load", else "private_load_<name>", C
//   linkage, exported from the executable), which calls VxNamespace_exportFunctions;
// - a native object constructor "<name>_new_L" of the program (C linkage, exported), which becomes
//   the namespace's function "new" (the kernel's registration of native constructors);
// - the script "<name>.lua" in the bundle's Lua folder, whose returned table is merged into the
//   namespace (its entries win over native ones of the same name).
// A namespace exported directly (VxNamespace_exportFunctions without a loader) also exists.
//
// Names are identifiers ([A-Za-z_][A-Za-z0-9_]*); anything else is refused, so a name coming from
// a script can never reach another file or symbol.
//
// These functions raise Lua errors, so they run inside a function called from Lua or inside the
// call helper (vx::callLua), never bare from native code. Main thread only.

// One exported function; a table ends with {nullptr, nullptr}.
struct VxNamespaceFunction {
    const char* name;
    lua_CFunction function;
};

// Adds `functions` to the namespace `name` (made when missing). Every function is wrapped so that a
// C++ exception it throws reaches its Lua caller as a Lua error with the exception's message.
void VxNamespace_exportFunctions(lua_State* L, const char* name, const VxNamespaceFunction* functions);

// Pushes the namespace table; a Lua error when there is no such namespace.
void VxNamespace_import(lua_State* L, const char* name);
// Pushes the namespace's entry `function` (nil when the namespace has no such entry); a Lua error
// when there is no such namespace.
void VxNamespace_importEntry(lua_State* L, const char* name, const char* function);
// The same, with the entry cached under `cacheKey` (an address unique to the caller, typically of a
// static variable), for look-ups repeated per menu item or per drawing.
void VxNamespace_importEntryWithCache(lua_State* L, const char* name, const char* function, const void* cacheKey);
// Non-zero and the table pushed when the namespace exists; 0 and nothing pushed otherwise.
int VxNamespace_importOptional(lua_State* L, const char* name);

namespace vx {

class Namespaces {
public:
    // The folder that holds the namespace scripts: the main bundle's Resources/Lua, unless a test
    // set another.
    static std::string scriptFolder();
    static void setScriptFolderForTest(const std::string& folder);  // empty: the bundle's again

    // Installs the global function import(name) on the main universe's state `L`.
    static void installGlobals(lua_State* L);

    static bool isValidName(const char* name);
};

}  // namespace vx
