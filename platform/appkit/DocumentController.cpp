#include "platform/appkit/DocumentController.h"

#include "platform/foundation/Journal.h"

namespace platform {

namespace {

DocumentController* gShared = nullptr;

}  // namespace

DocumentController::DocumentController() {
    if (gShared == nullptr) {
        gShared = this;
        shared_ = true;
    }
}

DocumentController::~DocumentController() {
    if (gShared == this) {
        gShared = nullptr;
    }
}

DocumentController* DocumentController::sharedDocumentController() {
    return gShared;
}

void DocumentController::journalCreation() const {
    Journal::record("documentController", {className(), shared_ ? "shared" : "not shared"});
}

}  // namespace platform
