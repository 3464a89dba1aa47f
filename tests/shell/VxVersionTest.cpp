/*
 * Checks the byte layout of the version record that VxVersion_init hands to the substrate. The
 * record holds a 32-byte, zero-padded build identifier, then text pointers and 32-bit integers at
 * fixed offsets. The test also checks the record that VxVersion_getVersionInfo keeps.
 */
#include "shell/VxVersion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/vxsubstrate/VxVersionSetup.h"

namespace {

int32_t intAt(const unsigned char* bytes, size_t offset) {
    int32_t v;
    // memcpy reads the value from any offset without alignment or aliasing problems.
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
}

std::string textAt(const unsigned char* bytes, size_t offset) {
    const char* p;
    std::memcpy(&p, bytes + offset, sizeof p);
    // A null pointer becomes "(null)" so that a mismatch prints instead of crashing.
    return p == nullptr ? "(null)" : p;
}

TEST(VxVersionTest, SubstrateReceivesTheRecordByteForByte) {
    // Resets the setup so receivedBytes holds only what this init sends.
    vx::VersionSetup::resetForTest();
    VxVersion_init();
    const auto received = vx::VersionSetup::receivedBytes();
    const unsigned char* b = received.data();

    // The extra zeroed byte terminates the string even when all 32 bytes are used.
    char build[33] = {};
    std::memcpy(build, b, 32);
    EXPECT_STREQ(build, "202208080927-8a575c91");
    // Every byte after the identifier must be zero, not just the first.
    for (size_t i = std::strlen("202208080927-8a575c91"); i < 32; ++i) {
        EXPECT_EQ(b[i], 0) << "build identifier byte " << i;
    }
    struct Text {
        size_t offset;
        const char* value;
    };
    // Offsets 48 through 72 step by eight, one text pointer each.
    for (const Text t : {Text{32, "11.5"}, Text{48, "6.0"}, Text{56, "Tessaline"}, Text{64, "TSLN"}, Text{72, "8.3"}}) {
        SCOPED_TRACE(t.offset);
        EXPECT_EQ(textAt(b, t.offset), t.value);
    }
    struct Number {
        size_t offset;
        int32_t value;
    };
    for (const Number n : {Number{40, 160}, Number{44, 0}, Number{80, 11}, Number{84, 5}, Number{88, 0}, Number{92, 0},
                           Number{96, -1}, Number{100, 0}, Number{104, 0}, Number{108, 0}}) {
        SCOPED_TRACE(n.offset);
        EXPECT_EQ(intAt(b, n.offset), n.value);
    }
    const VxVersionRecord* kept = VxVersion_getVersionInfo();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->majorVersion, 11);
    EXPECT_EQ(kept->minorVersion, 5);
}

}  // namespace
