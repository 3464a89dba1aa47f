#include "platform/appkit/WindowController.h"

#include "platform/appkit/Document.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace platform {

namespace {

// The frame of a headless window: the size of the screen a zoom fills.
constexpr const char* kZoomedFrame = "0 0 1440 900 0 0 1440 900 ";

}  // namespace

WindowController::WindowController(std::string windowNibName, Document* document)
    : nibName_(std::move(windowNibName)), document_(document) {}

void WindowController::loadWindowIfNeeded() {
    if (loaded_) {
        return;
    }
    loaded_ = true;
    if (document_ != nullptr) {
        document_->windowControllerDidLoadNib(*this);
    }
}

void WindowController::showWindow() {
    loadWindowIfNeeded();
    synchronizeWindowTitleWithDocumentName();
    if (!visible_) {
        visible_ = true;
        Journal::record("window", {"shown", nibName_, title_});
    }
}

void WindowController::setWindowFrameAutosaveName(const std::string& name) {
    autosaveName_ = name;
}

void WindowController::synchronizeWindowTitleWithDocumentName() {
    if (document_ == nullptr) {
        return;
    }
    std::string title = document_->displayName();
    if (title == title_) {
        return;
    }
    title_ = std::move(title);
    if (visible_) {
        Journal::record("window", {"title", title_});
    }
}

void WindowController::performZoom() {
    zoomed_ = true;
    Journal::record("window", {"zoomed", nibName_});
    saveFrame();
}

void WindowController::performClose() {
    if (document_ == nullptr) {
        closeWindow();
        return;
    }
    document_->canCloseDocument([](Document& document, bool shouldClose) {
        if (shouldClose) {
            document.close();
        }
    });
}

void WindowController::closeWindow() {
    if (!visible_ && !loaded_) {
        return;
    }
    saveFrame();
    visible_ = false;
    loaded_ = false;
    Journal::record("window", {"closed", nibName_});
}

void WindowController::saveFrame() {
    if (!autosaveName_.empty()) {
        UserDefaults::standardUserDefaults().setObject("NSWindow Frame " + autosaveName_,
                                                       PropertyList::string(kZoomedFrame));
    }
}

}  // namespace platform
