#pragma once

#include "platform/appkit/View.h"

// The background of the main window's footer: a view of its own class for the nib, with the
// platform view's behaviour.
//
// Threads: main thread only.
class VxFooterBackgroundView : public platform::View {
public:
    std::string className() const override { return "VxFooterBackgroundView"; }
};
