#pragma once

#include "platform/appkit/View.h"

// The background of the main window's header: a dark translucent band and a thin grey line with a
// tick at each end.
//
// Threads: main thread only.
class VxHeaderBackgroundView : public platform::View {
public:
    static constexpr long kTag = 2147483629;  // 0x7FFFFFED

    std::string className() const override { return "VxHeaderBackgroundView"; }
    long tag() const override { return kTag; }
    // Draws over the whole bounds, whatever part is dirty.
    void drawRect(const platform::Rect& dirtyRect) override;
};
