#pragma once

namespace platform {

// A colour in the calibrated RGB space, components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static Color calibratedRGB(double r, double g, double b, double a) { return Color{r, g, b, a}; }
    static Color calibratedWhite(double white, double a) { return Color{white, white, white, a}; }
    bool operator==(const Color&) const = default;
};

}  // namespace platform
