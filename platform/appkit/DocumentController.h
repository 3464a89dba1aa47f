#pragma once

#include <string>

#include "platform/foundation/Object.h"

namespace platform {

// The document controller base. The first document controller made in a process becomes the
// shared one (the platform's rule); later ones are ordinary objects. Creation is journaled as
// "documentController\t<class name>\tshared" (or "\tnot shared").
//
// Threads: main thread only.
// Lifetime: whoever made the controller owns it; the shared slot is cleared when the shared
// controller is destroyed.
class DocumentController : public Object {
public:
    DocumentController();
    ~DocumentController() override;
    DocumentController(const DocumentController&) = delete;
    DocumentController& operator=(const DocumentController&) = delete;

    std::string className() const override { return "NSDocumentController"; }

    // The shared controller, or null while none exists.
    static DocumentController* sharedDocumentController();

protected:
    // Subclasses call this at the end of their constructor, when their class name is final, to
    // journal their creation under their own name.
    void journalCreation() const;

private:
    bool shared_ = false;
};

}  // namespace platform
