/*
 * Holds the shared print settings and turns them to and from a binary property list. archivedData
 * writes a dictionary of a class marker, a version and every field. unarchive parses bytes back
 * and rejects anything that is not exactly that dictionary with every value in range, so bad
 * defaults data yields nothing rather than partial settings. The shared instance is made once and
 * never freed; setting or resetting it assigns over it, so references to it stay valid.
 */
#include "platform/appkit/PrintInfo.h"

#include <cmath>

#include "platform/foundation/PropertyList.h"

namespace platform {

namespace {

constexpr const char* kArchiveClass = "VxPrintInfo";
constexpr int64_t kArchiveVersion = 1;
// Paper up to 10 m a side; no printer takes more, and larger values are not print settings.
constexpr double kMaximumPoints = 28346;
constexpr size_t kMaximumPaperName = 256;

// The seven real-valued fields. With class, version, paperName and orientation they make the 11
// keys an archive must have, no more and no fewer.
const char* const kRealKeys[] = {"paperWidth", "paperHeight",  "leftMargin",   "rightMargin",
                                 "topMargin",  "bottomMargin", "scalingFactor"};

// The real inside `value` when it is finite and within [low, high]. A value that is not a real,
// NaN or an infinity gives nothing.
std::optional<double> realIn(const PropertyList& value, double low, double high) {
    const double* r = value.realValue();
    if (r == nullptr || !std::isfinite(*r) || *r < low || *r > high) {
        return std::nullopt;
    }
    return *r;
}

}  // namespace

PrintInfo& PrintInfo::sharedPrintInfo() {
    static auto* shared = new PrintInfo;
    return *shared;
}

void PrintInfo::setSharedPrintInfo(const PrintInfo& info) { sharedPrintInfo() = info; }

void PrintInfo::resetSharedForTest() { sharedPrintInfo() = PrintInfo{}; }

std::vector<uint8_t> PrintInfo::archivedData() const {
    const PropertyList archive = PropertyList::dictionary({
        {"class", PropertyList::string(kArchiveClass)},
        {"version", PropertyList::integer(kArchiveVersion)},
        {"paperName", PropertyList::string(paperName)},
        {"paperWidth", PropertyList::real(paperWidth)},
        {"paperHeight", PropertyList::real(paperHeight)},
        {"orientation", PropertyList::integer(static_cast<int64_t>(orientation))},
        {"leftMargin", PropertyList::real(leftMargin)},
        {"rightMargin", PropertyList::real(rightMargin)},
        {"topMargin", PropertyList::real(topMargin)},
        {"bottomMargin", PropertyList::real(bottomMargin)},
        {"scalingFactor", PropertyList::real(scalingFactor)},
    });
    const std::string bytes = archive.toBinary();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<PrintInfo> PrintInfo::unarchive(const std::vector<uint8_t>& data) {
    const std::optional<PropertyList> parsed = PropertyList::fromBytes(std::string(data.begin(), data.end()));
    const PropertyList::Dictionary* fields = parsed ? parsed->dictionaryValue() : nullptr;
    // Exactly the archived keys: the class, the version, the paper name, the orientation and the
    // real-valued fields.
    if (fields == nullptr || fields->size() != 4 + std::size(kRealKeys) ||
        (*parsed)["class"] != PropertyList::string(kArchiveClass) ||
        (*parsed)["version"] != PropertyList::integer(kArchiveVersion)) {
        return std::nullopt;
    }
    PrintInfo info;
    const PropertyList name = (*parsed)["paperName"];
    const PropertyList orientation = (*parsed)["orientation"];
    // Paper names over 256 bytes are refused. Orientations other than 0 or 1 are refused too, so
    // the enum never receives an unlisted value.
    if (name.stringValue() == nullptr || name.stringValue()->size() > kMaximumPaperName ||
        orientation.integerValue() == nullptr ||
        (*orientation.integerValue() != 0 && *orientation.integerValue() != 1)) {
        return std::nullopt;
    }
    info.paperName = *name.stringValue();
    info.orientation = *orientation.integerValue() == 0 ? Orientation::Portrait : Orientation::Landscape;
    // Paper sides need at least one point, while margins may be zero. For example, a width of 0.5
    // or a margin of 30000 points fails, and the whole archive is refused.
    auto width = realIn((*parsed)["paperWidth"], 1, kMaximumPoints);
    auto height = realIn((*parsed)["paperHeight"], 1, kMaximumPoints);
    auto left = realIn((*parsed)["leftMargin"], 0, kMaximumPoints);
    auto right = realIn((*parsed)["rightMargin"], 0, kMaximumPoints);
    auto top = realIn((*parsed)["topMargin"], 0, kMaximumPoints);
    auto bottom = realIn((*parsed)["bottomMargin"], 0, kMaximumPoints);
    // Scaling must lie from 0.01 to 100, so a zero scale is never accepted.
    auto scaling = realIn((*parsed)["scalingFactor"], 0.01, 100);
    if (!width || !height || !left || !right || !top || !bottom || !scaling) {
        return std::nullopt;
    }
    info.paperWidth = *width;
    info.paperHeight = *height;
    info.leftMargin = *left;
    info.rightMargin = *right;
    info.topMargin = *top;
    info.bottomMargin = *bottom;
    info.scalingFactor = *scaling;
    return info;
}

}  // namespace platform
