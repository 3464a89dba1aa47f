#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The settings of a printed page: paper, orientation, margins and scale, all in points. The
// application keeps one shared print information that print and page-layout panels work on.
//
// Archiving: archivedData() gives the print information as data a later run can read back with
// unarchive(). The data is a binary property list of this class's own fields. Archived data is
// read from the user defaults, which any program of the user may write, so unarchive() accepts only
// that exact shape with values in range and never makes any other kind of object.
//
// Threads: main thread only.
class PrintInfo {
public:
    enum class Orientation { Portrait = 0, Landscape = 1 };

    std::string paperName = "na-letter";
    double paperWidth = 612;
    double paperHeight = 792;
    Orientation orientation = Orientation::Portrait;
    double leftMargin = 72;
    double rightMargin = 72;
    double topMargin = 90;
    double bottomMargin = 90;
    double scalingFactor = 1.0;

    bool operator==(const PrintInfo&) const = default;

    // The shared print information (the defaults until someone sets it).
    static PrintInfo& sharedPrintInfo();
    static void setSharedPrintInfo(const PrintInfo& info);
    // Back to the defaults.
    static void resetSharedForTest();

    std::vector<uint8_t> archivedData() const;
    // The print information the data holds; nothing for data of any other shape.
    static std::optional<PrintInfo> unarchive(const std::vector<uint8_t>& data);
};

}  // namespace platform
