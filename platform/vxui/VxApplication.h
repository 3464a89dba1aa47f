#pragma once

#include <string>

#include "platform/appkit/Application.h"

// The framework's application class, the base of the application's principal class.
class VxApplication : public platform::Application {
public:
    std::string className() const override { return "VxApplication"; }
};
