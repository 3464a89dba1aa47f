/*
 * Checks PrintInfo's archive format and its shared instance. archivedData writes a property list
 * that unarchive reads back as an equal value. unarchive accepts only a dictionary with exactly
 * its own keys, class and version, whose values have the right type and lie in range. The shared
 * PrintInfo holds whatever was last set until resetSharedForTest restores the default.
 */
#include "platform/appkit/PrintInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/foundation/PropertyList.h"

namespace platform {
namespace {

// Raw bytes of a string, used to feed text and encoded property lists to unarchive.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST(PrintInfoTest, ArchiveRoundTripsEveryField) {
    PrintInfo info;
    info.paperName = "iso-a4";
    info.paperWidth = 595.28;
    info.paperHeight = 841.89;
    info.orientation = PrintInfo::Orientation::Landscape;
    info.leftMargin = 18;
    info.rightMargin = 0;
    info.topMargin = 36.5;
    info.bottomMargin = 12;
    info.scalingFactor = 0.75;
    // The fields include a zero margin and fractional sizes, so exact real values must survive the
    // round trip.
    EXPECT_EQ(PrintInfo::unarchive(info.archivedData()), std::optional<PrintInfo>(info));
    EXPECT_EQ(PrintInfo::unarchive(PrintInfo{}.archivedData()), std::optional<PrintInfo>(PrintInfo{}));
}

TEST(PrintInfoTest, OnlyItsOwnShapeWithValuesInRangeUnarchives) {
    const std::vector<uint8_t> archive = PrintInfo{}.archivedData();
    // The default's archive, decoded once, is the base every altered case starts from.
    const PropertyList good = *PropertyList::fromBytes(std::string(archive.begin(), archive.end()));
    // Returns the base dictionary with one key replaced, or removed when value is empty, encoded
    // as binary.
    auto with = [&](const std::string& key, PropertyList value) {
        PropertyList::Dictionary d = *good.dictionaryValue();
        if (value.isNone()) {
            d.erase(key);
        } else {
            d[key] = std::move(value);
        }
        return bytesOf(PropertyList::dictionary(d).toBinary());
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        bool accepted;
    };
    // The XML form is accepted as well as binary. Numeric sizes must be reals, so an integer width
    // fails. Width 1 passes and 0 fails, height 28346 passes and 28347 fails, and paper names may
    // be up to 256 bytes. NaN, infinity, a negative margin, zero scale and orientation 2 or -1 are
    // all refused.
    const Case cases[] = {
        {"its own shape as XML too", bytesOf(good.toXml()), true},
        {"empty", {}, false},
        {"not a property list", bytesOf("NSPrintInfo"), false},
        {"an array", bytesOf(PropertyList::array({good}).toBinary()), false},
        {"another class", with("class", PropertyList::string("NSPrintInfo")), false},
        {"another version", with("version", PropertyList::integer(2)), false},
        {"an extra key", with("NSPrinter", PropertyList::string("lp0")), false},
        {"a missing key", with("topMargin", PropertyList()), false},
        {"orientation 2", with("orientation", PropertyList::integer(2)), false},
        {"orientation -1", with("orientation", PropertyList::integer(-1)), false},
        {"a margin as text", with("leftMargin", PropertyList::string("72")), false},
        {"a width as integer", with("paperWidth", PropertyList::integer(612)), false},
        {"a negative margin", with("leftMargin", PropertyList::real(-1)), false},
        {"zero width", with("paperWidth", PropertyList::real(0)), false},
        {"smallest width", with("paperWidth", PropertyList::real(1)), true},
        {"largest height", with("paperHeight", PropertyList::real(28346)), true},
        {"one over the largest height", with("paperHeight", PropertyList::real(28347)), false},
        {"not a number", with("scalingFactor", PropertyList::real(nan)), false},
        {"infinite", with("bottomMargin", PropertyList::real(inf)), false},
        {"zero scale", with("scalingFactor", PropertyList::real(0)), false},
        {"a paper name of 256 bytes", with("paperName", PropertyList::string(std::string(256, 'a'))), true},
        {"a paper name of 257 bytes", with("paperName", PropertyList::string(std::string(257, 'a'))), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrintInfo::unarchive(c.data).has_value(), c.accepted);
    }
}

TEST(PrintInfoTest, SharedPrintInfoIsKeptUntilReset) {
    // Reset first, since another test in the same process may have set the shared value.
    PrintInfo::resetSharedForTest();
    EXPECT_EQ(PrintInfo::sharedPrintInfo(), PrintInfo{});
    PrintInfo landscape;
    landscape.orientation = PrintInfo::Orientation::Landscape;
    PrintInfo::setSharedPrintInfo(landscape);
    EXPECT_EQ(PrintInfo::sharedPrintInfo(), landscape);
    PrintInfo::resetSharedForTest();
    EXPECT_EQ(PrintInfo::sharedPrintInfo(), PrintInfo{});
}

}  // namespace
}  // namespace platform
