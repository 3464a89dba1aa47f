#pragma once

#include <string>

namespace platform {

// A font by its name and point size.
struct Font {
    std::string fontName;
    double pointSize = 12;

    bool operator==(const Font&) const = default;
};

}  // namespace platform
