/*
 * Gives the document base its default behaviour. It derives the display name from the file path
 * and owns the window controllers, showing and closing them in order. Menu validation is passed on
 * to validateUserInterfaceItem. close runs only once: it closes every window and then takes the
 * document out of the shared document controller's list.
 */
#include "platform/appkit/Document.h"

#include "platform/appkit/DocumentController.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/View.h"
#include "platform/appkit/WindowController.h"
#include "platform/foundation/Path.h"

namespace platform {

Document::Document() = default;
Document::~Document() = default;

void Document::setFileURL(const std::string& path) { fileURL_ = path; }

std::string Document::displayName() const {
    if (fileURL_.empty()) {
        return "Untitled";
    }
    std::string name = Path::lastComponent(fileURL_);
    // Only the last extension goes: "/tmp/notes.v2.txt" gives "notes.v2". A leading dot is not an
    // extension, so ".profile" stays whole.
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        name.erase(dot);
    }
    return name;
}

bool Document::writeWithBackupToFile(const std::string&, const std::string&, SaveOperationType) { return false; }

void Document::setUndoManager(std::shared_ptr<UndoManager> manager) { undoManager_ = std::move(manager); }

WindowController* Document::windowForSheet() const {
    return windowControllers_.empty() ? nullptr : windowControllers_.front().get();
}

void Document::makeWindowControllers() {
    // Each call appends one more controller, and windowForSheet answers the first one added.
    addWindowController(std::make_unique<WindowController>(windowNibName(), this));
}

void Document::addWindowController(std::unique_ptr<WindowController> controller) {
    windowControllers_.push_back(std::move(controller));
}

void Document::showWindows() {
    for (auto& controller : windowControllers_) {
        controller->showWindow();
    }
}

bool Document::validateMenuItem(const MenuItem& item) { return validateUserInterfaceItem(item.action); }

void Document::canCloseDocument(const std::function<void(Document&, bool)>& then) {
    if (then) {
        then(*this, true);
    }
}

void Document::close() {
    if (closed_) {
        return;
    }
    // Set first, so a close reached again from a window closing or the controller returns at once.
    closed_ = true;
    // Keeps this document alive until the end of close, whoever held it before.
    std::shared_ptr<Document> self = weak_from_this().lock();
    for (auto& controller : windowControllers_) {
        controller->closeWindow();
    }
    if (DocumentController* controller = DocumentController::sharedDocumentController()) {
        // removeDocument can drop the controller's reference, which may be the last one apart from
        // self.
        controller->removeDocument(this);
    }
}

}  // namespace platform
