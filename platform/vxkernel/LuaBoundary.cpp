#include "platform/vxkernel/LuaBoundary.h"

#include <cstring>

#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/ThrowHook.h"

namespace vx {

namespace {

// The message handler of every protected call native code makes: the hook runs before the stack
// unwinds, which is the only moment a traceback can still be taken.
int onError(lua_State* L) {
    std::string text = errorText(L, 1);
    ThrowHook::run(L, text.c_str());
    return 1;
}

// Status of a protected call through which a foreign C++ exception passed; the error slot then
// holds no message.
constexpr int kForeignExceptionStatus = -1;

// Calls with onError installed below the function; returns the status and leaves either the
// results or one error value.
int callWithHandler(lua_State* L, int nargs, int nresults) {
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, onError);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nresults, base);
    lua_remove(L, base);
    return status;
}

std::string failureText(lua_State* L, int status) {
    if (status == kForeignExceptionStatus) {
        return "a native exception crossed a Lua call";
    }
    return errorText(L, -1);
}

struct ProtectedFrame {
    const std::function<void(lua_State*)>* body = nullptr;
    int nresults = 0;
    std::exception_ptr failure;
};

int protectedBody(lua_State* L) {
    auto* frame = static_cast<ProtectedFrame*>(lua_touserdata(L, 1));
    lua_remove(L, 1);
    std::string message;
    try {
        (*frame->body)(L);
        int top = lua_gettop(L);
        return frame->nresults == LUA_MULTRET || frame->nresults > top ? top : frame->nresults;
    } catch (const std::exception& e) {
        // Kept with its type, to be thrown again once the protected call has returned.
        frame->failure = std::current_exception();
        message = e.what();
    }
    return raiseLuaError(L, message);
}

// The closure pushGuardedFunction makes: the native function is kept as the bytes of a full
// userdata in upvalue 1, as a function pointer cannot be a light userdata portably.
int callGuarded(lua_State* L) {
    lua_CFunction fn = nullptr;
    std::memcpy(&fn, lua_touserdata(L, lua_upvalueindex(1)), sizeof fn);
    return luaBoundary(L, [&] { return fn(L); });
}

}  // namespace

void pushGuardedFunction(lua_State* L, lua_CFunction fn) {
    void* slot = lua_newuserdata(L, sizeof fn);
    std::memcpy(slot, &fn, sizeof fn);
    lua_pushcclosure(L, callGuarded, 1);
}

int raiseLuaError(lua_State* L, const std::string& message) {
    lua_pushlstring(L, message.data(), message.size());
    return lua_error(L);
}

std::string errorText(lua_State* L, int index) {
    size_t len = 0;
    if (lua_type(L, index) == LUA_TSTRING || lua_type(L, index) == LUA_TNUMBER) {
        const char* s = lua_tolstring(L, index, &len);
        return std::string(s, len);
    }
    return std::string("(error object is a ") + luaL_typename(L, index) + " value)";
}

void pcallOrThrow(lua_State* L, int nargs, int nresults) {
    int status = callWithHandler(L, nargs, nresults);
    if (status == 0) {
        return;
    }
    std::string text = failureText(L, status);
    lua_pop(L, 1);
    throw LuaError(text);
}

bool pcallIgnoringError(lua_State* L, int nargs, int nresults) {
    int status = callWithHandler(L, nargs, nresults);
    if (status == 0) {
        return true;
    }
    lua_pop(L, 1);
    for (int i = 0; i < nresults; ++i) {
        lua_pushnil(L);
    }
    return false;
}

void protectedRun(lua_State* L, int nresults, const std::function<void(lua_State*)>& body) {
    ProtectedFrame frame;
    frame.body = &body;
    frame.nresults = nresults;
    int top = lua_gettop(L);
    lua_pushcfunction(L, protectedBody);
    lua_pushlightuserdata(L, &frame);
    int status = callWithHandler(L, 1, nresults);
    if (status == 0) {
        return;
    }
    std::string text = failureText(L, status);
    lua_settop(L, top);
    if (frame.failure) {
        std::rethrow_exception(frame.failure);
    }
    throw LuaError(text);
}

}  // namespace vx
