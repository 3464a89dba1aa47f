/*
 * Tests the substrate's start-up entry points. VxVersionSetup_init keeps the version record byte
 * for byte and journals its fields. The timing calls are journalled, stored and reported at exit
 * in diagnostics mode. The sandbox and diagnostics flags follow environment variables unless a
 * test hook overrides them. The fixture resets timing, version setup and the journal in SetUp, and
 * clears the hooks and variables in TearDown, so no case sees another's state.
 */
#include "platform/vxsubstrate/VxSubstrate.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/vxsubstrate/StartupTiming.h"
#include "platform/vxsubstrate/VxVersionSetup.h"
#include "platform/vxsubstrate/VxWorkspace.h"
#include "tests/platform/vxsubstrate/SubstrateFixture.h"

namespace {

class VxSubstrateTest : public SubstrateFixture {
protected:
    void SetUp() override {
        SubstrateFixture::SetUp();
        vx::StartupTiming::resetForTest();
        vx::VersionSetup::resetForTest();
        platform::Journal::clearForTest();
    }
    void TearDown() override {
        vx::StartupTiming::resetForTest();
        vx::VersionSetup::resetForTest();
        vx::Workspace::setSandboxedForTest(-1);
        ::unsetenv("VXSTANDIN_SANDBOXED");
        ::unsetenv("VXSTANDIN_DIAGNOSTICS");
        SubstrateFixture::TearDown();
    }
};

const char kVersion[] = "11.5";

VxVersionRecord sampleRecord() {
    VxVersionRecord r;
    // Zeroing the whole record, padding included, makes the byte comparison against the received
    // copy well defined and leaves unset fields such as thirdVersion at 0.
    std::memset(&r, 0, sizeof r);
    // 21 characters plus the NUL make the 22 bytes checked below; the rest of the 32-byte field
    // stays zero.
    std::strcpy(r.buildIdentifier, "202208080927-8a575c91");
    r.versionText = kVersion;
    r.buildSerial = 160;
    r.frameworkVersion = "6.0";
    r.productName = "Tessaline";
    r.typeCode = "TSLN";
    r.formatVersion = "8.3";
    r.majorVersion = 11;
    r.minorVersion = 5;
    // Stored as four 0xFF bytes at offsets 96 to 99.
    r.releaseStage = -1;
    return r;
}

TEST_F(VxSubstrateTest, VersionRecordIsKeptAsReceived) {
    EXPECT_EQ(nullptr, VxVersion_getVersionInfo());
    VxVersionRecord sent = sampleRecord();
    VxVersionSetup_init(sent);
    auto bytes = vx::VersionSetup::receivedBytes();
    EXPECT_EQ(0, std::memcmp(bytes.data(), &sent, sizeof sent));
    // Byte checks that do not go through the struct: the build identifier, its zero fill, and the
    // little-endian 160 and -1.
    EXPECT_EQ(0, std::memcmp(bytes.data(), "202208080927-8a575c91", 22));
    // These offsets assume the 64-bit little-endian layout: the identifier fills bytes 0 to 31,
    // the versionText pointer sits at 32, buildSerial at 40 (160 fits its low byte) and
    // releaseStage at 96.
    for (size_t i = 22; i < 32; ++i) {
        EXPECT_EQ(0, bytes[i]) << i;
    }
    EXPECT_EQ(160, bytes[40]);
    EXPECT_EQ(0, bytes[41]);
    for (size_t i = 96; i < 100; ++i) {
        EXPECT_EQ(0xFF, bytes[i]) << i;
    }
    const char* pointed = nullptr;
    // EXPECT_EQ on two char pointers compares addresses, so the kept pointer must be kVersion
    // itself and not a copy of the text.
    std::memcpy(&pointed, bytes.data() + 32, sizeof pointed);
    EXPECT_EQ(kVersion, pointed);

    const VxVersionRecord* kept = VxVersion_getVersionInfo();
    ASSERT_NE(nullptr, kept);
    EXPECT_STREQ("202208080927-8a575c91", kept->buildIdentifier);
    EXPECT_EQ(11, kept->majorVersion);
    EXPECT_EQ(5, kept->minorVersion);
    EXPECT_EQ(0, kept->thirdVersion);
    // One tab-separated line in record order; fields the sample never set appear as 0.
    EXPECT_EQ(
        std::vector<std::string>{"VxVersionSetup_init\t202208080927-8a575c91\t11.5\t160\t6.0\tTessaline\tTSLN\t8.3"
                                 "\t11\t5\t0\t-1\t0\t0"},
        platform::Journal::linesForTest());
}

TEST_F(VxSubstrateTest, BuildIdentifierWithoutNulIsReadWithinItsField) {
    VxVersionRecord r = sampleRecord();
    // No NUL in the field, so the journal must stop at its 32 bytes.
    std::memset(r.buildIdentifier, 'x', sizeof r.buildIdentifier);
    VxVersionSetup_init(r);
    auto fields = platform::Journal::split(platform::Journal::linesForTest().at(0));
    EXPECT_EQ(std::string(32, 'x'), fields.at(1));
}

TEST_F(VxSubstrateTest, StartUpCallsAreJournalled) {
    // Values are journalled with six decimals: 1.5 is written as 1.500000.
    logBeforeEventTimeStamp("TimeTillSplashScreenDisappear", 1.5);
    recordTimeInterval("SubstrateInitTime", 0.25);
    VxSubstrate_setSharedDebugger(nullptr);
    const std::vector<std::string> expected = {
        "logBeforeEventTimeStamp\tTimeTillSplashScreenDisappear\t1.500000",
        "recordTimeInterval\tSubstrateInitTime\t0.250000",
        "VxSubstrate_setSharedDebugger\tnull",
    };
    EXPECT_EQ(expected, platform::Journal::linesForTest());
    EXPECT_EQ(1.5, vx::StartupTiming::timeStamps().at("TimeTillSplashScreenDisappear"));
    EXPECT_EQ(0.25, vx::StartupTiming::intervals().at("SubstrateInitTime"));
    // Timestamps are listed before intervals, one "name: value" line each.
    EXPECT_EQ("TimeTillSplashScreenDisappear: 1.500000\nSubstrateInitTime: 0.250000\n", vx::StartupTiming::report());
}

TEST_F(VxSubstrateTest, DiagnosticsModePrintsTheTimingsAtExit) {
    // EXPECT_EXIT runs the block in a child process; with diagnostics on, exiting prints the
    // header and every recorded interval to stderr.
    EXPECT_EXIT(
        {
            vx::StartupTiming::setPerformanceLogsEnabledForTest(1);
            recordTimeInterval("LuaUniverseInitTime", 0.5);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "Start-up timings:\nLuaUniverseInitTime: 0.500000\n");
    // With diagnostics off, the anchored pattern shows that nothing but "end" reached stderr.
    EXPECT_EXIT(
        {
            vx::StartupTiming::setPerformanceLogsEnabledForTest(0);
            recordTimeInterval("LuaUniverseInitTime", 0.5);
            std::fputs("end", stderr);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "^end$");
}

TEST_F(VxSubstrateTest, UniverseMadeAfterInitHasImport) {
    // The fixture started the substrate before making the universe.
    EXPECT_EQ("function", evaluate("return type(import)"));
    EXPECT_EQ("0", evaluate("return import('VxTransitQueue').new():count()"));
}

TEST_F(VxSubstrateTest, SandboxAndDiagnosticsFollowEnvironmentAndTests) {
    struct Case {
        const char* name;
        const char* env;  // null: unset
        int hook;
        bool expected;
    };
    // Hook -1 defers to the environment, while 0 or 1 wins over it.
    const Case cases[] = {
        {"default", nullptr, -1, false},
        {"environment 1", "1", -1, true},
        {"environment 0", "0", -1, false},
        {"test says yes", nullptr, 1, true},
        {"test says no over the environment", "1", 0, false},
    };
    lua_State* L = vx::LuaUniverse::main();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.env != nullptr) {
            ::setenv("VXSTANDIN_SANDBOXED", c.env, 1);
            ::setenv("VXSTANDIN_DIAGNOSTICS", c.env, 1);
        } else {
            ::unsetenv("VXSTANDIN_SANDBOXED");
            ::unsetenv("VXSTANDIN_DIAGNOSTICS");
        }
        vx::Workspace::setSandboxedForTest(c.hook);
        vx::StartupTiming::setPerformanceLogsEnabledForTest(c.hook);
        int top = lua_gettop(L);
        // The _L function pushes one boolean and returns 1; resetting the top keeps the cases from
        // piling up on the stack.
        EXPECT_EQ(1, VxWorkspace_isApplicationSandboxed_L(L));
        ASSERT_EQ(LUA_TBOOLEAN, lua_type(L, -1));
        EXPECT_EQ(c.expected, lua_toboolean(L, -1) != 0);
        lua_settop(L, top);
        EXPECT_EQ(c.expected, isPerformanceLogsEnabled() != 0);
    }
}

}  // namespace
