#pragma once

#include <string>

#include "platform/appkit/DocumentController.h"

// The framework's document controller, the base of the application's own. Like every document
// controller, the first one made in the process becomes the shared one.
class VxDocumentController : public platform::DocumentController {
public:
    std::string className() const override { return "VxDocumentController"; }
};
