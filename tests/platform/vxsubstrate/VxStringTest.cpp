/*
 * Tests the localised-string helpers. VxString_fromZString takes the default text after the first
 * '=' of a "$$$/" key, or else gives back the key or the plain input.
 * stringWithZStringAndReplacements and replaceHat substitute ^N placeholders by index in one pass.
 * stringWithStrippedAccelerator drops '&' markers and turns "&&" into a literal '&'.
 */
#include "platform/vxsubstrate/VxString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(VxStringTest, LocalisedStringIsTheDefaultText) {
    struct Case {
        const char* name;
        const char* zstring;
        const char* expected;
    };
    const Case cases[] = {
        {"key with default", "$$$/VxAppController/Cancel=Cancel", "Cancel"},
        {"default holding =", "$$$/Tessaline/Diagnostics/Enabled= [a=b]", " [a=b]"},
        {"empty default", "$$$/A/B=", ""},
        {"key without default", "$$$/VxVersionController/UpdateSite", "$$$/VxVersionController/UpdateSite"},
        {"not a key", "plain = text", "plain = text"},
        {"empty", "", ""},
        {"null", nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, VxString_fromZString(c.zstring));
    }
}

TEST(VxStringTest, ReplacementsAreMadeInOnePass) {
    struct Case {
        const char* name;
        const char* zstring;
        std::vector<std::string> replacements;
        const char* expected;
    };
    const Case cases[] = {
        {"in order", "$$$/X/T=^1 - ^2 - ^3", {"", "Cat", "Product", "Library"}, "Cat - Product - Library"},
        {"placeholder inside a replacement stays", "$$$/X/T=^1 - ^2", {"", "a^2b", "P"}, "a^2b - P"},
        {"repeated placeholder", "$$$/X/T=^0^0", {"x"}, "xx"},
        {"no replacement for it", "$$$/X/T=^0 ^5", {"x"}, "x ^5"},
        {"hat at the end", "$$$/X/T=cost^", {"x"}, "cost^"},
        {"hat before a letter", "$$$/X/T=^a", {"x"}, "^a"},
        {"version", "$$$/VxApplicationMac/AboutBox/Version=Version ^0.^1", {"11", "5"}, "Version 11.5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, vx::ZString::stringWithZStringAndReplacements(c.zstring, c.replacements));
    }
}

TEST(VxStringTest, ReplaceHatInPlace) {
    std::string text = " (Prerelease) ^1.^2.^3[^4]";
    // Integer overloads insert the decimal form; the self case shows a replacement containing its
    // own placeholder is inserted once, without looping.
    vx::ZString::replaceHat(text, 1, 11LL);
    vx::ZString::replaceHat(text, 2, 5LL);
    vx::ZString::replaceHat(text, 3, 0LL);
    vx::ZString::replaceHat(text, 4, "202208080927-8a575c91");
    EXPECT_EQ(" (Prerelease) 11.5.0[202208080927-8a575c91]", text);
    std::string self = "^1";
    vx::ZString::replaceHat(self, 1, "^1^1");
    EXPECT_EQ("^1^1", self);
}

TEST(VxStringTest, AcceleratorMarkerIsStripped) {
    struct Case {
        const char* title;
        const char* expected;
    };
    const Case cases[] = {
        {"&File", "File"}, {"Save &As...", "Save As..."}, {"Fish && Chips", "Fish & Chips"}, {"End&", "End"}, {"", ""},
        {"&&&x", "&x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.expected, vx::ZString::stringWithStrippedAccelerator(c.title));
    }
}

}  // namespace
