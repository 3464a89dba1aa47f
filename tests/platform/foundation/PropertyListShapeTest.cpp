/*
 * Tests PropertyListShape::measure. It reports a property list's nesting depth and its total count
 * of values, or gives nothing when either bound in the given Shape is passed or a binary list is
 * malformed. The helpers build XML and binary input. The binary builder lets one object be named
 * several times, so a small file can stand for many values, and measure counts a shared object
 * again at every use.
 */
#include "platform/foundation/PropertyListShape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/BinaryPlist.h"

namespace platform {
namespace {

using Shape = PropertyListShape::Shape;
// A depth bound of 2048 and a value bound of 2^20 (1048576), used by every case in the table.
constexpr Shape kLimit{2048, 1u << 20};

// Wraps inner in depth arrays, giving depth+1 levels and depth+1 values; for example, 2047 gives
// Shape{2048, 2048}.
std::string xmlNested(size_t depth, const std::string& inner = "<true/>") {
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (size_t i = 0; i < depth; ++i) {
        xml += "<array>";
    }
    xml += inner;
    for (size_t i = 0; i < depth; ++i) {
        xml += "</array>";
    }
    return xml + "</plist>";
}

// `levels` arrays, each naming the next one twice: a small list that stands for 2^levels values.
std::string binaryDiamond(size_t levels) {
    testsupport::BinaryPlist list;
    size_t inner = list.integer(1);
    for (size_t i = 0; i < levels; ++i) {
        // Each pass doubles the values below and adds one for the new array: after n passes there
        // are 2^(n+1)-1 values at depth n+1, so 10 passes give Shape{11, 2047}.
        inner = list.array({inner, inner});
    }
    return list.bytes(inner);
}

std::string binaryNested(size_t depth) {
    testsupport::BinaryPlist list;
    return list.bytes(list.nested(depth, list.integer(1)));
}

TEST(PropertyListShapeTest, MeasuresDepthAndValuesAsLibplistWouldBuildThem) {
    testsupport::BinaryPlist cycle;
    const size_t self = cycle.raw(std::string("\xA1\x00\x00\x00\x00", 5));  // an array holding itself
    testsupport::BinaryPlist pastTheEnd;
    pastTheEnd.raw(std::string("\xA1\x00\x00\x00\x07", 5));
    testsupport::BinaryPlist dictionary;
    const size_t entries = dictionary.dictionary({{dictionary.string("a"), dictionary.integer(1)},
                                                  {dictionary.string("b"), dictionary.uid(2)}});
    // A lone integer, cut one byte short in the table below.
    const std::string flat = binaryNested(0);

    struct Case {
        const char* name;
        std::string bytes;
        std::optional<Shape> shape;
    };
    // Keys count as values, so a dictionary of two entries is five values (the dictionary, two
    // keys, two values) at depth two; input in neither form measures as Shape{0, 0} rather than
    // failing.
    const Case cases[] = {
        {"XML lone value", xmlNested(0), Shape{1, 1}},
        {"XML dictionary of two values", "<plist><dict><key>a</key><true/><key>b</key><array/></dict></plist>",
         Shape{2, 5}},
        {"XML at the depth bound", xmlNested(2047), Shape{2048, 2048}},
        {"XML one level past it", xmlNested(2048), std::nullopt},
        {"XML closings in a comment and CDATA count for nothing",
         xmlNested(2048, "<!-- </array></array> --><string><![CDATA[</array>]]></string>"), std::nullopt},
        {"XML declaration and document type", "<?xml version=\"1.0\"?><!DOCTYPE plist><plist><dict/></plist>",
         Shape{1, 1}},
        {"not a property list at all", "hello", Shape{0, 0}},
        {"binary dictionary: keys count", dictionary.bytes(entries), Shape{2, 5}},
        {"binary at the depth bound", binaryNested(2047), Shape{2048, 2048}},
        {"binary one level past it", binaryNested(2048), std::nullopt},
        {"binary shared objects counted at every use", binaryDiamond(10), Shape{11, 2047}},
        {"binary standing for 2^64 values", binaryDiamond(64), std::nullopt},
        {"binary object holding itself", cycle.bytes(self), std::nullopt},
        {"binary reference past the last object", pastTheEnd.bytes(0), std::nullopt},
        {"binary top object past the last one", binaryNested(1).replace(binaryNested(1).size() - 9, 1, "\x05"),
         std::nullopt},
        {"binary cut short", flat.substr(0, flat.size() - 1), std::nullopt},
        {"binary header only", "bplist00", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto shape = PropertyListShape::measure(c.bytes, kLimit);
        ASSERT_EQ(shape.has_value(), c.shape.has_value());
        if (shape) {
            EXPECT_EQ(shape->depth, c.shape->depth);
            EXPECT_EQ(shape->values, c.shape->values);
        }
    }
}

TEST(PropertyListShapeTest, ValuesBoundCountsEveryValueUpToItsLimit) {
    const std::string list = binaryDiamond(10);  // 2047 values
    EXPECT_TRUE(PropertyListShape::measure(list, Shape{2048, 2047}).has_value());
    // 2046 allows one value fewer than the list holds.
    EXPECT_FALSE(PropertyListShape::measure(list, Shape{2048, 2046}).has_value());
    // A list with more objects than values allowed is refused before it is walked.
    EXPECT_FALSE(PropertyListShape::measure(list, Shape{2048, 10}).has_value());
    const std::string xml = "<plist><array><true/><false/></array></plist>";
    EXPECT_TRUE(PropertyListShape::measure(xml, Shape{2, 3}).has_value());
    EXPECT_FALSE(PropertyListShape::measure(xml, Shape{2, 2}).has_value());
    // The array and its two booleans are three values at depth two, so lowering either bound by
    // one refuses the list.
    EXPECT_FALSE(PropertyListShape::measure(xml, Shape{1, 3}).has_value());
}

}  // namespace
}  // namespace platform
