/*
 * Loads a window's views and the document's outlets from a property-list nib. It tracks whether
 * the window is loaded, shown and zoomed, and journals those changes. Loading happens once, on the
 * first showWindow or explicit load. Closing clears the loaded flag, so the next show reads the
 * nib again and loadViews replaces the old views. Zooming and closing store a frame under the
 * autosave name in the user defaults.
 */
#include "platform/appkit/WindowController.h"

#include <cstdio>
#include <optional>

#include "platform/appkit/Document.h"
#include "platform/appkit/NibLoader.h"
#include "platform/appkit/UndoManager.h"
#include "platform/appkit/View.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"

namespace platform {

namespace {

// The frame of a headless window: the size of the screen a zoom fills.
constexpr const char* kZoomedFrame = "0 0 1440 900 0 0 1440 900 ";

// The window's nib, or nothing when it has none.
std::optional<PropertyList> readNib(const std::string& nibName) {
    const std::string path = Bundle::mainBundle().pathForResource(nibName, "nib.plist");
    // A missing resource path and a file that is not a dictionary both give nothing, so the window
    // loads without views or outlets.
    const auto nib = path.empty() ? std::nullopt : PropertyList::readDictionaryFile(path);
    if (!nib) {
        return std::nullopt;
    }
    return PropertyList::dictionary(*nib);
}

// Connects the outlets the window's nib describes to `document`.
void connectOutlets(const PropertyList& nib, Document& document) {
    const PropertyList outlets = nib["outlets"];
    const PropertyList::Dictionary* entries = outlets.dictionaryValue();
    if (entries == nullptr) {
        return;
    }
    for (const auto& [name, description] : *entries) {
        const PropertyList frameText = description["frame"];
        const PropertyList mask = description["autoresizingMask"];
        // An outlet without a "frame" string gets an empty rectangle. An outlet whose frame text
        // does not parse is skipped, and the document gets no view for it.
        std::optional<Rect> frame =
            frameText.stringValue() != nullptr ? View::parseFrame(*frameText.stringValue()) : Rect{};
        if (!frame) {
            continue;
        }
        auto view = std::make_shared<View>(name, *frame);
        // A negative or non-integer mask leaves the view's mask at 0.
        if (mask.integerValue() != nullptr && *mask.integerValue() >= 0) {
            view->setAutoresizingMask(static_cast<unsigned>(*mask.integerValue()));
        }
        document.setOutlet(name, std::move(view));
    }
}

}  // namespace

WindowController::WindowController(std::string windowNibName, Document* document)
    : nibName_(std::move(windowNibName)), document_(document) {}

void WindowController::loadWindowIfNeeded() {
    if (loaded_) {
        return;
    }
    // Set before loading, so a call made again while the document handles
    // windowControllerDidLoadNib returns at once.
    loaded_ = true;
    if (document_ != nullptr) {
        // The window's undo manager is its document's, made when the first window loads.
        if (!document_->undoManager()) {
            document_->setUndoManager(std::make_shared<UndoManager>());
        }
        const std::optional<PropertyList> nib = readNib(nibName_);
        if (nib) {
            loadViews(*nib);
            connectOutlets(*nib, *document_);
        }
        // The document hears of the load even when the nib is missing. With no document nothing is
        // loaded, yet the window still counts as loaded.
        document_->windowControllerDidLoadNib(*this);
    }
}

void WindowController::loadViews(const PropertyList& nib) {
    views_.clear();
    const PropertyList descriptions = nib["views"];
    const PropertyList::Array* list = descriptions.arrayValue();
    if (list == nullptr) {
        return;
    }
    NibLoader loader;
    for (const PropertyList& description : *list) {
        if (std::shared_ptr<View> view = loader.decodeAs<View>(description, "NSView")) {
            views_.push_back(std::move(view));
        }
    }
    // Called after the loop, once every description in the list has been decoded.
    loader.awakeFromNib();
}

void WindowController::showWindow() {
    loadWindowIfNeeded();
    // The title is taken before the "shown" record so that record carries the document's name.
    // Because the window is not yet visible, this first title change is not journaled on its own.
    synchronizeWindowTitleWithDocumentName();
    if (!visible_) {
        visible_ = true;
        Journal::record("window", {"shown", nibName_, title_});
        // Views draw only when the window goes from hidden to shown, not on every call to
        // showWindow.
        for (const auto& view : views_) {
            view->display();
        }
    }
}

void WindowController::setWindowFrameAutosaveName(const std::string& name) { autosaveName_ = name; }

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
    // Closing depends on the document's answer. When the document may close, Document::close is
    // what closes the window.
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
        // The value written is always the fixed full-screen frame string, whether the window was
        // zoomed or closed.
        UserDefaults::standardUserDefaults().setObject("NSWindow Frame " + autosaveName_,
                                                       PropertyList::string(kZoomedFrame));
    }
}

}  // namespace platform
