/*
 * Binds the help client's page display into the Lua namespace VxHelp, turning the client's integer
 * result into a named integer from the table below.
 */
#include "shell/VxHelp.h"

#include "platform/system/HelpClient.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxsubstrate/VxNamespace.h"

namespace {

// The names for the client's display results; the null entry ends the table.
constexpr VxLuaNamedInteger kDisplayPageReturnCodes[] = {
    {"success", 0},
    {"helpAppLaunchFailure", 1},
    {"browserLaunchFailure", 2},
    {"invalidArgument", 3},
    {"missingConfig", 4},
    {"invalidConfig", 5},
    {"invalidInitialization", 6},
    {"pageidDoesNotExist", 7},
    {"invalidOnlineUrlPrefix", 8},
    {"notAllowedOnline", 9},
    {"notOnline", 10},
    {"unexpectedResult", 11},
    {nullptr, 0},
};
// Pairs the table with the name it carries when pushed to Lua.
constexpr VxLuaNamedIntegerTable kDisplayPageReturnCode = {"Display Page Return Code", kDisplayPageReturnCodes};

// displayClientPage(pageId) -> named integer. Stack: the page id in, the result out.
int displayClientPage(lua_State* L) {
    const char* pageId = VxLua_checkString(L, 1);
    // The viewer is not waited for: its completion has nothing to call.
    const int result = DisplayOrvexHelpClientPage(pageId, OrvexHelpClientCompletion());
    // The raw result is pushed as a named integer; for example 7 comes back named
    // pageidDoesNotExist.
    VxLua_pushNamedInteger(L, result, &kDisplayPageReturnCode);
    return 1;
}

}  // namespace

extern "C" int private_load_VxHelp(lua_State* L) {
    static const VxNamespaceFunction kFunctions[] = {{"displayClientPage", displayClientPage}, {nullptr, nullptr}};
    VxNamespace_exportFunctions(L, "VxHelp", kFunctions);
    return 0;
}
