#pragma once

#include "platform/appkit/View.h"

// The background of the main window's content: an opaque mid-grey, and the first to hear key
// events, which it offers to lights-out mode before the platform's view handling.
//
// Threads: main thread only.
class VxContentBackgroundView : public platform::View {
public:
    std::string className() const override { return "VxContentBackgroundView"; }

    // The background colour: calibrated white 0.5, alpha 1.0, made once per process and kept.
    static const platform::Color& backgroundColor();

    void keyDown(const platform::Event& event) override;
    void keyUp(const platform::Event& event) override;
    // Fills `dirtyRect` with the background colour.
    void drawRect(const platform::Rect& dirtyRect) override;
    bool isOpaque() const override { return true; }
};
