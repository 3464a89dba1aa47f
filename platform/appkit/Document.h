#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/appkit/Menu.h"
#include "platform/foundation/Object.h"

namespace platform {

class UndoManager;
class View;
class WindowController;

// The kinds of save (NSSaveOperationType).
enum class SaveOperationType { Save = 0, SaveAs = 1, SaveTo = 2, Autosave = 3 };

// The document base: one file shown in its windows. Headless nothing is drawn; what a person would
// see (windows and titles, zooms, closing) is journaled by the window controllers.
//
// Creation is two-phase like the platform's: the constructor, then init() (false stands for an
// initialiser that gave nil). The document controller owns documents; a window controller refers
// back to its document, which outlives it.
//
// Threads: main thread only.
class Document : public Object, public MenuItemValidation, public std::enable_shared_from_this<Document> {
public:
    Document();
    ~Document() override;

    std::string className() const override { return "NSDocument"; }

    virtual bool init() { return true; }

    // The document's file as a path (file URLs only); empty when it has none.
    const std::string& fileURL() const { return fileURL_; }
    virtual void setFileURL(const std::string& path);
    // The type the document was opened as.
    const std::string& fileType() const { return fileType_; }
    void setFileType(const std::string& type) { fileType_ = type; }

    // The name in window titles: the file name without its extension, "Untitled" without a file.
    virtual std::string displayName() const;
    virtual std::string windowNibName() const { return ""; }

    virtual bool readFromFile(const std::string& path, const std::string& type) { return true; }
    virtual void updateChangeCount(int change) {}
    // Writes the document to `path`, keeping a backup of the old file while it does. Headless
    // documents have no contents of their own to write: the base writes nothing and fails.
    virtual bool writeWithBackupToFile(const std::string& path, const std::string& type, SaveOperationType operation);

    // The undo manager (null until one is set).
    virtual void setUndoManager(std::shared_ptr<UndoManager> manager);
    const std::shared_ptr<UndoManager>& undoManager() const { return undoManager_; }

    // A nib outlet of the document (the nib's owner) connected while its window loads; the base
    // has none and ignores it.
    virtual void setOutlet(const std::string& name, std::shared_ptr<View> view) {}

    // Makes one window controller for windowNibName().
    virtual void makeWindowControllers();
    void addWindowController(std::unique_ptr<WindowController> controller);
    const std::vector<std::unique_ptr<WindowController>>& windowControllers() const { return windowControllers_; }
    virtual void windowControllerDidLoadNib(WindowController& controller) {}
    // Loads (on first use) and shows every window.
    virtual void showWindows();
    // The window that sheets of the document attach to: its first window, or null.
    WindowController* windowForSheet() const;

    // Menu validation: the base answers for a menu item what validateUserInterfaceItem answers for
    // its action, and enables every interface item.
    bool validateMenuItem(const MenuItem& item) override;
    virtual bool validateUserInterfaceItem(std::string_view action) const { return true; }

    // Whether the document goes into the recent-documents list, for a document that answers it
    // (respondsToSelector("shouldAddToRecentDocumentsList")); the base would answer YES.
    virtual bool shouldAddToRecentDocumentsList() const { return true; }

    // Asks whether the document may close and hands the answer to `then`. The base agrees.
    virtual void canCloseDocument(const std::function<void(Document&, bool)>& then);
    // Closes the windows and removes the document from the shared document controller.
    virtual void close();
    bool isClosed() const { return closed_; }

private:
    std::string fileURL_;
    std::string fileType_;
    std::vector<std::unique_ptr<WindowController>> windowControllers_;
    std::shared_ptr<UndoManager> undoManager_;
    bool closed_ = false;
};

}  // namespace platform
