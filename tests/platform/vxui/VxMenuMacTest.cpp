#include "platform/vxui/VxMenuMac.h"

#include <gtest/gtest.h>

namespace {

TEST(VxMenuMacTest, KeyNotationBecomesKeyAndMask) {
    struct Case {
        const char* notation;
        const char* key;
        uint64_t mask;
    };
    const Case cases[] = {
        {"Cmd+Shift+I", "i", kVxModifierCommand | kVxModifierShift},
        {"Cmd+N", "n", kVxModifierCommand},
        {"Ctrl+Alt+Cmd+F", "f", kVxModifierControl | kVxModifierOption | kVxModifierCommand},
        {"option+command+1", "1", kVxModifierOption | kVxModifierCommand},
        {"K", "k", 0},
        {"Cmd++", "+", kVxModifierCommand},
        {"+", "+", 0},
        {"Cmd+Delete", "\x7f", kVxModifierCommand},
        {"Cmd+Space", " ", kVxModifierCommand},
        {"", "", 0},
        {"Cmd+", "", 0},
        {"Hyper+K", "", 0},
        {"Cmd+Banana", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.notation);
        // Seeded with 99 so each case proves the mask is written, and written as 0 when the
        // notation is empty or unknown.
        uint64_t mask = 99;
        EXPECT_EQ(c.key, VxMenuMac_convertKeyEquivalentFromVxToCocoa(c.notation, &mask));
        EXPECT_EQ(c.mask, mask);
    }
    EXPECT_EQ("q", VxMenuMac_convertKeyEquivalentFromVxToCocoa("Cmd+Q", nullptr));
}

}  // namespace
