#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"

namespace platform {

class Document;

// The document controller base. The first document controller made in a process becomes the
// shared one (the platform's rule); later ones are ordinary objects. Creation is journaled as
// "documentController\t<class name>\tshared" (or "\tnot shared").
//
// Document types come from the main bundle's Info.plist, "CFBundleDocumentTypes": each entry has
// a "CFBundleTypeName", the file-name extensions it claims ("CFBundleTypeExtensions") and, for a
// type the application opens as a document, the class that does ("NSDocumentClass").
//
// Errors: an opening that fails answers null with an error of the Cocoa domain; when the caller
// gives no place for it, the error is presented (presentError), which headless is an alert in the
// journal: "alert\terror\t<description>".
//
// Threads: main thread only.
// Lifetime: whoever made the controller owns it; the shared slot is cleared when the shared
// controller is destroyed. The controller owns its open documents.
class DocumentController : public Object {
public:
    // Cocoa error codes of openings that fail.
    static constexpr long kFileReadUnknownError = 256;
    static constexpr long kFileReadCorruptFileError = 259;
    static constexpr long kFileReadUnsupportedSchemeError = 262;

    DocumentController();
    ~DocumentController() override;
    DocumentController(const DocumentController&) = delete;
    DocumentController& operator=(const DocumentController&) = delete;

    std::string className() const override { return "NSDocumentController"; }

    // The shared controller, or null while none exists.
    static DocumentController* sharedDocumentController();

    // The type name for a file, by its extension (case-insensitive); empty (and an error) when no
    // type claims it.
    virtual std::string typeForContentsOfURL(const std::string& path, Error* error) const;
    // The open document for the file, or a new one made, added and (when `display`) shown.
    virtual std::shared_ptr<Document> openDocumentWithContentsOfURL(const std::string& path, bool display,
                                                                    Error* error);
    // A new document of the type's class, initialised and read from the file; null with an error.
    virtual std::shared_ptr<Document> makeDocumentWithContentsOfURL(const std::string& path, const std::string& type,
                                                                    Error* error);
    // Shows the error to the person (an alert); YES when the error was recovered from, which the
    // base never does.
    virtual bool presentError(const Error& error);

    virtual int maximumRecentDocumentCount() const { return 10; }
    virtual void noteNewRecentDocumentURL(const std::string& path);
    virtual void noteNewRecentDocument(Document& document);
    const std::vector<std::string>& recentDocumentURLs() const { return recent_; }

    void addDocument(std::shared_ptr<Document> document);
    void removeDocument(Document* document);
    const std::vector<std::shared_ptr<Document>>& documents() const { return documents_; }
    std::shared_ptr<Document> documentForURL(const std::string& path) const;

protected:
    // Subclasses call this at the end of their constructor, when their class name is final, to
    // journal their creation under their own name.
    void journalCreation() const;

private:
    bool shared_ = false;
    std::vector<std::shared_ptr<Document>> documents_;
    std::vector<std::string> recent_;
};

}  // namespace platform
