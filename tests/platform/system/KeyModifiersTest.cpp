/*
 * Checks how modifier text is turned into modifier bits, and that a value set for the test is what
 * GetCurrentKeyModifiers reports.
 */
#include "platform/system/KeyModifiers.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(KeyModifiersTest, TextNamesTheKeysHeld) {
    struct Case {
        const char* text;
        uint32_t bits;
    };
    // Names join with + in any letter case, and a number in hex or decimal is taken as the bits
    // themselves (2560 is 0x0A00); an unknown name, a trailing + or trailing junk gives 0.
    const Case cases[] = {
        {nullptr, 0},
        {"", 0},
        {"shift+option", 0x0A00},
        {"Option+SHIFT", 0x0A00},
        {"shift", 0x0200},
        {"cmd+alt", 0x0900},
        {"control", 0x1000},
        {"0x0A00", 0x0A00},
        {"2560", 0x0A00},
        {"shift+hyper", 0},
        {"shift+", 0},
        {"0x0A00z", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "null" : c.text);
        EXPECT_EQ(KeyModifiers::parse(c.text), c.bits);
    }
}

TEST(KeyModifiersTest, TestValueWinsOverTheEnvironment) {
    KeyModifiers::setForTest(0x0800);
    EXPECT_EQ(GetCurrentKeyModifiers(), 0x0800u);
    KeyModifiers::setForTest(-1);
}

}  // namespace
}  // namespace platform
