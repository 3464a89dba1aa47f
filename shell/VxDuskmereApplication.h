#pragma once

#include <string>

#include "platform/vxui/VxApplication.h"

// The application's principal class, named by the bundle. It adds nothing to the framework's.
class VxDuskmereApplication : public VxApplication {
public:
    std::string className() const override { return "VxDuskmereApplication"; }
};
