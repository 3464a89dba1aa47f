/*
 * Tests bridge objects, which expose native C++ objects held by shared pointers to Lua. Each
 * subclass names its type and returns a method table ended by a null entry. A Lua call reaches the
 * method with the native object as self, a native exception becomes a Lua error, and a method
 * called on an object of another type is refused. Objects pushed with VxBridgeObject_push_imp do
 * not keep the native object alive, so calls fail once the native owner lets go.
 * VxLua_checkPushReleaseCObject instead moves ownership to Lua until collection, and gDestroyed
 * counts Plate destructions to show which side keeps a Plate.
 */
#include "platform/vxsubstrate/VxBridgeObject.h"

#include <memory>
#include <string>

#include "platform/vxkernel/LuaBoundary.h"
#include "platform/vxkernel/LuaChecks.h"
#include "platform/vxkernel/LuaError.h"
#include "platform/vxkernel/ProgramError.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

// Reset to zero in SetUp and raised only by Plate's destructor.
int gDestroyed = 0;

class Plate : public VxBridgeObject {
public:
    ~Plate() override { ++gDestroyed; }
    const char* bridgeTypeName() const override { return "Plate"; }
    const VxBridgeMethod* bridgeMethods() const override {
        // Static, so the returned pointer stays valid after the call.
        static const VxBridgeMethod kMethods[] = {
            {"font",
             [](lua_State* L, VxBridgeObject& self) {
                 lua_pushstring(L, static_cast<Plate&>(self).font.c_str());
                 return 1;
             }},
            {"setFont",
             [](lua_State* L, VxBridgeObject& self) {
                 // Reads argument 2 because argument 1 is the object itself; a non-string raises,
                 // so pcall(plate.setFont, plate, 12) gives false.
                 static_cast<Plate&>(self).font = VxLua_checkNativeString(L, 2);
                 return 0;
             }},
            {"fail", [](lua_State*, VxBridgeObject&) -> int { throw std::runtime_error("plate failed"); }},
            {nullptr, nullptr}};
        return kMethods;
    }
    // "Lucida" is what the first font call returns.
    std::string font = "Lucida";
};

// Another bridge type, whose methods must never be run on a Plate (nor a Plate's on it).
class Counter : public VxBridgeObject {
public:
    const char* bridgeTypeName() const override { return "Counter"; }
    const VxBridgeMethod* bridgeMethods() const override {
        static const VxBridgeMethod kMethods[] = {{"next",
                                                   [](lua_State* L, VxBridgeObject& self) {
                                                       lua_pushnumber(L, ++static_cast<Counter&>(self).count);
                                                       return 1;
                                                   }},
                                                  {nullptr, nullptr}};
        return kMethods;
    }
    double count = 0;
};

class VxBridgeObjectTest : public SubstrateFixture {
protected:
    void SetUp() override {
        SubstrateFixture::SetUp();
        gDestroyed = 0;
    }
    // Pushes and stores under protectedRun, so a Lua error reaches the test as an exception.
    void setGlobal(const char* name, const std::function<void(lua_State*)>& push) {
        lua_State* L = vx::LuaUniverse::main();
        vx::protectedRun(L, 0, [&](lua_State* s) {
            push(s);
            lua_setglobal(s, name);
        });
    }
    // A full collection, so unreferenced userdata are finalized before gDestroyed is checked.
    void collect() { lua_gc(vx::LuaUniverse::main(), LUA_GCCOLLECT, 0); }
};

TEST_F(VxBridgeObjectTest, MethodsReachTheNativeObject) {
    auto plate = std::make_shared<Plate>();
    setGlobal("plate", [&](lua_State* L) { VxBridgeObject_push_imp(L, plate); });
    EXPECT_EQ("Lucida", evaluate("return plate:font()"));
    EXPECT_EQ("Futura", evaluate("plate:setFont('Futura') return plate:font()"));
    EXPECT_EQ("Futura", plate->font);
    // An unknown field reads nil instead of raising.
    EXPECT_EQ("nil", evaluate("return tostring(plate.absent)"));
    EXPECT_EQ("Plate", evaluate("return tostring(plate)"));
    EXPECT_EQ("false", evaluate("return tostring((pcall(plate.setFont, plate, 12)))"));
    EXPECT_EQ("false plate failed", evaluate("local ok, e = pcall(plate.fail, plate) return tostring(ok) .. ' ' .. e"));
}

TEST_F(VxBridgeObjectTest, MethodTakenFromOneTypeIsRefusedOnAnother) {
    auto plate = std::make_shared<Plate>();
    auto counter = std::make_shared<Counter>();
    setGlobal("plate", [&](lua_State* L) { VxBridgeObject_push_imp(L, plate); });
    setGlobal("counter", [&](lua_State* L) { VxBridgeObject_push_imp(L, counter); });
    // The message names the type of the object passed in, not the method's own type, and the
    // counter stays at zero.
    EXPECT_EQ("false The method does not belong to this Counter",
              evaluate("local ok, e = pcall(plate.font, counter) return tostring(ok) .. ' ' .. e"));
    EXPECT_EQ("false The method does not belong to this Plate",
              evaluate("local ok, e = pcall(counter.next, plate) return tostring(ok) .. ' ' .. e"));
    EXPECT_EQ(0, counter->count);
    // On its own kind of object the method still works.
    EXPECT_EQ("1", evaluate("return tostring(counter.next(counter))"));
}

TEST_F(VxBridgeObjectTest, WeakReferenceNeverKeepsTheObjectAlive) {
    auto plate = std::make_shared<Plate>();
    setGlobal("plate", [&](lua_State* L) { VxBridgeObject_push_imp(L, plate); });
    // Pushes the object, reads its font method and removes the object, so the global holds only
    // the method.
    setGlobal("font", [&](lua_State* L) {
        VxBridgeObject_push_imp(L, plate);
        lua_getfield(L, -1, "font");
        lua_remove(L, -2);
    });
    // Lua's references do not keep the Plate alive; resetting the only shared_ptr destroys it at
    // once.
    plate.reset();
    EXPECT_EQ(1, gDestroyed);
    EXPECT_EQ("false The native object is gone",
              evaluate("local ok, e = pcall(font, plate) return tostring(ok) .. ' ' .. e"));
    // Once the native object is gone, indexing gives nil instead of a method.
    EXPECT_EQ("nil", evaluate("return tostring(plate.font)"));
}

TEST_F(VxBridgeObjectTest, StrongReferenceLivesUntilLuaCollectsIt) {
    auto plate = std::make_shared<Plate>();
    // The shared_ptr is moved into Lua, leaving the local empty.
    setGlobal("plate", [&](lua_State* L) { VxLua_checkPushReleaseCObject(L, std::move(plate)); });
    EXPECT_EQ(nullptr, plate);
    collect();
    // A collection while the global still refers to the object destroys nothing.
    EXPECT_EQ(0, gDestroyed);
    EXPECT_EQ("Lucida", evaluate("return plate:font()"));
    evaluate("plate = nil return ''");
    collect();
    EXPECT_EQ(1, gDestroyed);
}

TEST_F(VxBridgeObjectTest, NullObjectIsAProgramError) {
    lua_State* L = vx::LuaUniverse::main();
    std::shared_ptr<VxBridgeObject> none;
    try {
        vx::protectedRun(L, 0, [&](lua_State* s) { VxLua_checkPushReleaseCObject(s, std::move(none)); });
        FAIL() << "no exception";
    } catch (const vx::ProgramError& e) {
        // The null pointer is refused with a ProgramError whose message names the argument
        // "result".
        EXPECT_STREQ("Pointer was null: result", e.what());
    }
}

TEST_F(VxBridgeObjectTest, SameObjectComparesEqualAndReadsBack) {
    auto plate = std::make_shared<Plate>();
    auto other = std::make_shared<Plate>();
    setGlobal("a", [&](lua_State* L) { VxBridgeObject_push_imp(L, plate); });
    // Pushing the same object through VxLua_pushCObject must compare equal to the push_imp value,
    // while another Plate compares different.
    setGlobal("b", [&](lua_State* L) { VxLua_pushCObject(L, plate); });
    setGlobal("c", [&](lua_State* L) { VxBridgeObject_push_imp(L, other); });
    EXPECT_EQ("true false", evaluate("return tostring(a == b) .. ' ' .. tostring(a == c)"));
    lua_State* L = vx::LuaUniverse::main();
    lua_getglobal(L, "a");
    EXPECT_EQ(plate, VxLua_toBridgeObject(L, -1));
    lua_pop(L, 1);
    // Userdata that is not a bridge object, and a string, both read back as null.
    lua_newuserdata(L, 8);
    EXPECT_EQ(nullptr, VxLua_toBridgeObject(L, -1));
    lua_pushstring(L, "text");
    EXPECT_EQ(nullptr, VxLua_toBridgeObject(L, -1));
    lua_pop(L, 2);
}

}  // namespace
