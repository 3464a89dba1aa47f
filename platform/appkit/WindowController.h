#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

class Document;
class View;

// A window controller with the window it loads from a nib. Headless the window is a record of what
// a person would see, journaled:
//   "window\tshown\t<nib>\t<title>"   the window appeared
//   "window\ttitle\t<title>"          the title changed while shown
//   "window\tzoomed\t<nib>"           zoomed to fill the screen
//   "window\tclosed\t<nib>"
// The frame is saved under the autosave name in the user default "NSWindow Frame <name>" when the
// window is zoomed or closed, so a later run finds it.
//
// Threads: main thread only. Lifetime: owned by its document, which outlives it.
class WindowController : public Object {
public:
    WindowController(std::string windowNibName, Document* document);

    std::string className() const override { return "NSWindowController"; }

    const std::string& windowNibName() const { return nibName_; }
    Document* document() const { return document_; }

    bool isWindowLoaded() const { return loaded_; }
    // Loads the window (once): gives the document an undo manager when it has none, makes the
    // views its nib describes, connects the document's outlets
    // (Document::setOutlet) and then tells the document (windowControllerDidLoadNib).
    //
    // The nib of a window is the bundle resource "<nib>.nib.plist", a dictionary whose "outlets"
    // maps an outlet name to a view: {"frame" = "<x> <y> <width> <height>"; "autoresizingMask" =
    // <n>}, and whose "views" lists the window's own views (view descriptions, see View, made by
    // class name through a NibLoader). A window without that resource has neither. The views draw
    // (View::display) each time the window appears.
    void loadWindowIfNeeded();
    void showWindow();
    bool isVisible() const { return visible_; }

    void setShouldCascadeWindows(bool cascade) { cascade_ = cascade; }
    bool shouldCascadeWindows() const { return cascade_; }
    void setWindowFrameAutosaveName(const std::string& name);
    const std::string& windowFrameAutosaveName() const { return autosaveName_; }

    // The window's views, in the order of its nib.
    const std::vector<std::shared_ptr<View>>& views() const { return views_; }

    const std::string& windowTitle() const { return title_; }
    // Takes the document's displayName as the window's title.
    void synchronizeWindowTitleWithDocumentName();

    void performZoom();
    bool isZoomed() const { return zoomed_; }
    // The close button: asks the document whether it may close, and closes it when it may.
    void performClose();
    // Closes the window (the document's close does this).
    void closeWindow();

private:
    void saveFrame();
    void loadViews(const PropertyList& nib);

    std::string nibName_;
    Document* document_;
    bool loaded_ = false;
    bool visible_ = false;
    bool cascade_ = true;
    bool zoomed_ = false;
    std::string autosaveName_;
    std::string title_;
    std::vector<std::shared_ptr<View>> views_;
};

}  // namespace platform
