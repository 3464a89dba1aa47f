/*
 * Binds the help client's initialisation into the Lua namespace VxHelpWorker, answering its
 * integer result as an "Init Return Code" named integer.
 */
#include "shell/VxHelpWorker.h"

#include "platform/system/HelpClient.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxsubstrate/VxNamespace.h"

namespace {

// The names for the client's initialisation results; the null entry ends the table.
constexpr VxLuaNamedInteger kInitReturnCodes[] = {
    {"success", 0},        {"invalidArgument", 1},        {"missingHelpMap", 2},
    {"invalidHelpMap", 3}, {"missingOnlineUrlPrefix", 4}, {"invalidOnlineUrlPrefix", 5},
    {"missingConfig", 6},  {"invalidConfig", 7},          {nullptr, 0},
};
constexpr VxLuaNamedIntegerTable kInitReturnCode = {"Init Return Code", kInitReturnCodes};

// initializeClient(first, second, third) -> named integer. Stack: three strings in, the result out.
int initializeClient(lua_State* L) {
    // All three are checked before the client hears of any.
    const char* first = VxLua_checkString(L, 1);
    const char* second = VxLua_checkString(L, 2);
    const char* third = VxLua_checkString(L, 3);
    // The three strings are passed in order, the third last, after a default completion and 0.
    const int result = InitializeOrvexHelpClient(first, second, OrvexHelpClientCompletion(), 0, third);
    VxLua_pushNamedInteger(L, result, &kInitReturnCode);
    return 1;
}

}  // namespace

// Exports initializeClient into VxHelpWorker and pushes nothing back.
extern "C" int private_load_VxHelpWorker(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"initializeClient", initializeClient}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "VxHelpWorker", kFunctions);
    return 0;
}
