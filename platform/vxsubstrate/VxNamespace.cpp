#include "platform/vxsubstrate/VxNamespace.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "platform/foundation/Bundle.h"
#include "platform/vxkernel/LuaBoundary.h"

namespace {

constexpr const char* kNamespaces = "vx.namespaces";
constexpr const char* kLoaded = "vx.namespaces.loaded";
constexpr const char* kCache = "vx.namespaces.cache";

std::string& scriptFolderOverride() {
    static std::string folder;
    return folder;
}

// Pushes the registry table `key`, making it when missing.
void pushRegistryTable(lua_State* L, const char* key) {
    lua_getfield(L, LUA_REGISTRYINDEX, key);
    if (lua_istable(L, -1)) {
        return;
    }
    lua_pop(L, 1);
    lua_newtable(L);
    lua_pushvalue(L, -1);
    lua_setfield(L, LUA_REGISTRYINDEX, key);
}

void checkName(lua_State* L, const char* name) {
    if (!vx::Namespaces::isValidName(name)) {
        luaL_error(L, "Invalid namespace name: %s", name != nullptr ? name : "(null)");
    }
}

// Pushes the namespace table `name`, making an empty one when `create` is set; pushes nil otherwise.
void pushNamespaceTable(lua_State* L, const char* name, bool create) {
    pushRegistryTable(L, kNamespaces);
    lua_getfield(L, -1, name);
    if (lua_isnil(L, -1) && create) {
        lua_pop(L, 1);
        lua_newtable(L);
        lua_pushvalue(L, -1);
        lua_setfield(L, -3, name);
    }
    lua_remove(L, -2);
}

// The base address of the program this code was linked into (the executable: the substrate is a
// static library).
const void* programBase() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&pushRegistryTable), &info) == 0) {
        return nullptr;
    }
    return info.dli_fbase;
}

// Only symbols of the program itself count: a shared library's "<name>_load" is no namespace
// loader and would be called with the wrong signature.
bool isInProgram(void* symbol) {
    Dl_info info{};
    return ::dladdr(symbol, &info) != 0 && info.dli_fbase != nullptr && info.dli_fbase == programBase();
}

// The program's own C function `symbol`, or null.
lua_CFunction findProgramFunction(const std::string& symbol) {
    void* p = ::dlsym(RTLD_DEFAULT, symbol.c_str());
    if (p == nullptr || !isInProgram(p)) {
        return nullptr;
    }
    lua_CFunction fn = nullptr;
    std::memcpy(&fn, &p, sizeof fn);
    return fn;
}

lua_CFunction findLoader(const std::string& name) {
    for (const std::string& symbol : {name + "_load", "private_load_" + name}) {
        if (lua_CFunction fn = findProgramFunction(symbol)) {
            return fn;
        }
    }
    return nullptr;
}

bool isFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs the namespace script and merges its table into the namespace table at `table`.
void runScript(lua_State* L, const char* name, const std::string& path, int table) {
    if (luaL_loadfile(L, path.c_str()) != 0) {
        lua_error(L);
    }
    lua_pushstring(L, name);
    lua_call(L, 1, 1);
    if (lua_istable(L, -1)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            lua_pushvalue(L, -2);
            lua_insert(L, -2);
            lua_rawset(L, table);
        }
    }
    lua_pop(L, 1);
}

// Loads `name` once. Leaves the stack as it was.
int loadNamespace(lua_State* L) {
    const char* name = lua_tostring(L, 1);
    std::string script = vx::Namespaces::scriptFolder() + "/" + name + ".lua";
    lua_CFunction loader = findLoader(name);
    if (loader != nullptr) {
        vx::pushGuardedFunction(L, loader);
        lua_call(L, 0, 0);
    }
    if (lua_CFunction constructor = findProgramFunction(std::string(name) + "_new_L")) {
        const VxNamespaceFunction functions[] = {{"new", constructor}, {nullptr, nullptr}};
        VxNamespace_exportFunctions(L, name, functions);
    }
    if (isFile(script)) {
        pushNamespaceTable(L, name, true);
        runScript(L, name, script, lua_gettop(L));
        lua_pop(L, 1);
    }
    return 0;
}

// Pushes the namespace table, loading it the first time; pushes nil when there is none.
void pushLoadedNamespace(lua_State* L, const char* name) {
    checkName(L, name);
    pushRegistryTable(L, kLoaded);
    lua_getfield(L, -1, name);
    bool loaded = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    if (!loaded) {
        // Marked first, so that a script importing its own namespace sees the part made so far
        // instead of loading again.
        lua_pushboolean(L, 1);
        lua_setfield(L, -2, name);
        lua_pushcfunction(L, loadNamespace);
        lua_pushstring(L, name);
        if (lua_pcall(L, 1, 0, 0) != 0) {
            // A failed load is tried again at the next import.
            lua_pushnil(L);
            lua_setfield(L, -3, name);
            lua_error(L);
        }
    }
    lua_pop(L, 1);
    pushNamespaceTable(L, name, false);
}

int importGlobal(lua_State* L) {
    VxNamespace_import(L, luaL_checkstring(L, 1));
    return 1;
}

}  // namespace

void VxNamespace_exportFunctions(lua_State* L, const char* name, const VxNamespaceFunction* functions) {
    checkName(L, name);
    pushNamespaceTable(L, name, true);
    for (const VxNamespaceFunction* f = functions; f != nullptr && f->name != nullptr; ++f) {
        if (f->function == nullptr) {
            continue;
        }
        vx::pushGuardedFunction(L, f->function);
        lua_setfield(L, -2, f->name);
    }
    lua_pop(L, 1);
}

void VxNamespace_import(lua_State* L, const char* name) {
    pushLoadedNamespace(L, name);
    if (lua_isnil(L, -1)) {
        luaL_error(L, "No namespace named %s", name);
    }
}

void VxNamespace_importEntry(lua_State* L, const char* name, const char* function) {
    VxNamespace_import(L, name);
    lua_getfield(L, -1, function);
    lua_remove(L, -2);
}

void VxNamespace_importEntryWithCache(lua_State* L, const char* name, const char* function, const void* cacheKey) {
    pushRegistryTable(L, kCache);
    lua_pushlightuserdata(L, const_cast<void*>(cacheKey));
    lua_rawget(L, -2);
    if (!lua_isnil(L, -1)) {
        lua_remove(L, -2);
        return;
    }
    lua_pop(L, 1);
    VxNamespace_importEntry(L, name, function);
    if (!lua_isnil(L, -1)) {
        lua_pushlightuserdata(L, const_cast<void*>(cacheKey));
        lua_pushvalue(L, -2);
        lua_rawset(L, -4);
    }
    lua_remove(L, -2);
}

int VxNamespace_importOptional(lua_State* L, const char* name) {
    pushLoadedNamespace(L, name);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        return 0;
    }
    return 1;
}

namespace vx {

std::string Namespaces::scriptFolder() {
    if (!scriptFolderOverride().empty()) {
        return scriptFolderOverride();
    }
    return platform::Bundle::mainBundle().resourcePath() + "/Lua";
}

void Namespaces::setScriptFolderForTest(const std::string& folder) { scriptFolderOverride() = folder; }

void Namespaces::installGlobals(lua_State* L) {
    lua_pushcfunction(L, importGlobal);
    lua_setglobal(L, "import");
}

bool Namespaces::isValidName(const char* name) {
    if (name == nullptr || *name == '\0') {
        return false;
    }
    for (const char* p = name; *p != '\0'; ++p) {
        bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || *p == '_';
        bool digit = *p >= '0' && *p <= '9';
        if (!letter && !(digit && p != name)) {
            return false;
        }
    }
    return true;
}

}  // namespace vx
