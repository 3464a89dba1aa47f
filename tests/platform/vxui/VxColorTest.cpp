/*
 * Checks that a color, a font and a view pushed onto a Lua stack are each recognized only by their
 * own accessor, and that scripts reach the color and font through methods. The globals c and f are
 * set inside the runLua block because the evaluate calls run after it returns. The view is checked
 * only on the stack and is never given to a script.
 */
#include "platform/vxui/VxColor.h"

#include <gtest/gtest.h>

#include "platform/vxkernel/LuaUniverse.h"
#include "platform/vxsubstrate/LuaCall.h"
#include "platform/vxui/VxFont.h"
#include "platform/vxui/VxView.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

class VxColorTest : public SubstrateFixture {};

TEST_F(VxColorTest, ObjectsCrossLuaAndComeBackOnlyAsTheirOwnKind) {
    const platform::Color color = platform::Color::calibratedRGB(0.1, 0.2, 0.3, 0.4);
    const platform::Font font{"Menlo", 11};
    auto view = std::make_shared<platform::View>("bin");
    vx::runLua([&](lua_State* L) {
        VxLua_pushCObject(L, VxColor_newFromNSColor(color));
        VxFont_push(L, font);
        VxLua_pushCObject(L, std::make_shared<VxView>(view));
        lua_pushstring(L, "text");
        lua_newtable(L);
        lua_pushnil(L);
        // With six values pushed, -6 is the color, -5 the font and -4 the view, while -3 to -1 are
        // a string, a table and nil, which act as values of other Lua types that must not match.
        const int colorAt = -6, fontAt = -5, viewAt = -4;
        // Each comes back as what it is.
        ASSERT_NE(VxColor_fromCObject(L, colorAt), nullptr);
        EXPECT_EQ(VxColor_asNSColor(*VxColor_fromCObject(L, colorAt)), color);
        EXPECT_EQ(VxUI_nativeFont(L, fontAt), std::optional<platform::Font>(font));
        EXPECT_EQ(NSViewForView(L, viewAt), view);
        // Nothing else passes for one of them.
        for (int at = -6; at <= -1; ++at) {
            SCOPED_TRACE(at);
            if (at != colorAt) {
                EXPECT_EQ(VxColor_fromCObject(L, at), nullptr);
            }
            if (at != fontAt) {
                EXPECT_EQ(VxUI_nativeFont(L, at), std::nullopt);
            }
            if (at != viewAt) {
                EXPECT_EQ(NSViewForView(L, at), nullptr);
            }
        }
        // Scripts read them through their methods.
        lua_pushvalue(L, colorAt);
        lua_setglobal(L, "c");
        lua_pushvalue(L, fontAt);
        lua_setglobal(L, "f");
    });
    // components() returns four numbers that table.concat joins with spaces, so the expected text
    // needs them to print as the decimals given to calibratedRGB.
    EXPECT_EQ(evaluate("return table.concat({ c:components() }, ' ')"), "0.1 0.2 0.3 0.4");
    EXPECT_EQ(evaluate("return f:name() .. ' ' .. f:size()"), "Menlo 11");
    EXPECT_EQ(evaluate("return tostring(c) .. ' ' .. tostring(f)"), "VxColor VxFont");
}

}  // namespace
