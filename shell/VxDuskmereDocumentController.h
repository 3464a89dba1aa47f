#pragma once

#include <string>

#include "platform/vxui/VxDocumentController.h"

// The application's document controller. main makes the first one of the process, which makes it
// the shared one, and keeps it until the event loop returns.
//
// Threads: main thread only.
class VxDuskmereDocumentController : public VxDocumentController {
public:
    VxDuskmereDocumentController();

    std::string className() const override { return "VxDuskmereDocumentController"; }

    // Recent documents are kept by the catalogue itself, not by the platform's menu.
    int maximumRecentDocumentCount() const { return 0; }
    bool shouldAddToRecentDocumentsList() const { return true; }
    // NO when the user default "disableIDE" is YES.
    bool includeDebugMenu() const;
};
