/*
 * Manages the documents that are open and the list of recent files, and opens files into
 * documents. The first controller made becomes the shared one until it is destroyed. Opening
 * reuses a document already open for the same path. Otherwise the type comes from the file
 * extension, matched against the main bundle's CFBundleDocumentTypes. The document class named by
 * that type's entry is made through ClassRegistry, initialised and made to read the file. A
 * failure becomes an Error, which goes to the caller or, when the caller asked for none, to
 * presentError.
 */
#include "platform/appkit/DocumentController.h"

#include <strings.h>

#include <algorithm>

#include "platform/appkit/Document.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ClassRegistry.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/Path.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

namespace {

DocumentController* gSharedDocumentController = nullptr;

void setError(Error* out, long code, const std::string& path, const std::string& description) {
    // A null `out` means the caller does not want the error, so nothing is written.
    if (out != nullptr) {
        *out = Error(kCocoaErrorDomain, code, {{kFilePathErrorKey, path}, {kLocalizedDescriptionKey, description}});
    }
}

// The Info.plist entry of the type, or none.
PropertyList documentTypeEntry(const std::string& type) {
    const PropertyList types = Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleDocumentTypes");
    if (const PropertyList::Array* entries = types.arrayValue()) {
        // The first entry whose CFBundleTypeName equals the type wins; with no match the result is
        // an empty PropertyList.
        for (const PropertyList& entry : *entries) {
            const PropertyList name = entry["CFBundleTypeName"];
            if (name.stringValue() != nullptr && *name.stringValue() == type) {
                return entry;
            }
        }
    }
    return PropertyList();
}

}  // namespace

DocumentController::DocumentController() {
    // Only a controller made while none is shared takes the role; a second one made meanwhile
    // stays "not shared" for its whole life.
    if (gSharedDocumentController == nullptr) {
        gSharedDocumentController = this;
        shared_ = true;
    }
}

DocumentController::~DocumentController() {
    // Clears the slot only if this controller holds it, so destroying an unshared controller
    // leaves the shared one in place.
    if (gSharedDocumentController == this) {
        gSharedDocumentController = nullptr;
    }
}

DocumentController* DocumentController::sharedDocumentController() { return gSharedDocumentController; }

void DocumentController::journalCreation() const {
    Journal::record("documentController", {className(), shared_ ? "shared" : "not shared"});
}

std::string DocumentController::typeForContentsOfURL(const std::string& path, Error* error) const {
    const std::string name = Path::lastComponent(path);
    const size_t dot = name.rfind('.');
    // The text after the last dot of the file name: "backup.tar.gz" gives "gz". ".hidden" and
    // "README" have no extension, so they fall through to the unknown-type error.
    const std::string extension = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot + 1);
    const PropertyList types = Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleDocumentTypes");
    if (!extension.empty()) {
        if (const PropertyList::Array* entries = types.arrayValue()) {
            for (const PropertyList& entry : *entries) {
                // operator[] gives values: keep them while pointers into them are used.
                const PropertyList typeValue = entry["CFBundleTypeName"];
                const PropertyList extensionsValue = entry["CFBundleTypeExtensions"];
                const std::string* typeName = typeValue.stringValue();
                const PropertyList::Array* extensions = extensionsValue.arrayValue();
                // Entries that lack a type name or an extension array are skipped, not treated as
                // errors.
                if (typeName == nullptr || extensions == nullptr) {
                    continue;
                }
                for (const PropertyList& e : *extensions) {
                    // Matching ignores case, so "Notes.TXT" matches an entry that lists "txt";
                    // entries are tried in Info.plist order.
                    if (const std::string* text = e.stringValue();
                        text != nullptr && ::strcasecmp(text->c_str(), extension.c_str()) == 0) {
                        return *typeName;
                    }
                }
            }
        }
    }
    setError(error, kFileReadUnknownError, path,
             "The file \u201c" + name + "\u201d couldn\u2019t be opened because its type is unknown.");
    return std::string();
}

std::shared_ptr<Document> DocumentController::openDocumentWithContentsOfURL(const std::string& path, bool display,
                                                                            Error* error) {
    // Journaled before anything else, so both reopening and failed opens are recorded.
    Journal::record("openDocument", {path});
    // Already open: the same document comes back without being read again, and display only shows
    // its existing windows.
    if (std::shared_ptr<Document> open = documentForURL(path)) {
        if (display) {
            open->showWindows();
        }
        return open;
    }
    Error failure;
    std::shared_ptr<Document> document;
    // Failures collect in a local Error first, so that they can be presented when the caller
    // passed no Error.
    const std::string type = typeForContentsOfURL(path, &failure);
    if (!type.empty()) {
        // Skipped when the type is unknown; typeForContentsOfURL has already set the failure.
        document = makeDocumentWithContentsOfURL(path, type, &failure);
    }
    if (!document) {
        if (error != nullptr) {
            *error = failure;
        } else {
            presentError(failure);
        }
        return nullptr;
    }
    // The document is registered and recorded as recent before its windows are made, so it is
    // already in the list while they load.
    addDocument(document);
    noteNewRecentDocument(*document);
    if (display) {
        document->makeWindowControllers();
        document->showWindows();
    }
    return document;
}

std::shared_ptr<Document> DocumentController::makeDocumentWithContentsOfURL(const std::string& path,
                                                                            const std::string& type, Error* error) {
    const std::string name = Path::lastComponent(path);
    const PropertyList classValue = documentTypeEntry(type)["NSDocumentClass"];
    const std::string* className = classValue.stringValue();
    // A missing NSDocumentClass key and an unregistered class name give the same generic error.
    std::unique_ptr<Document> made = className == nullptr ? nullptr : ClassRegistry::createAs<Document>(*className);
    if (!made) {
        setError(error, kFileReadUnknownError, path, "The file \u201c" + name + "\u201d couldn\u2019t be opened.");
        return nullptr;
    }
    std::shared_ptr<Document> document(std::move(made));
    // False from init stands for nil, so the partly made document is dropped.
    if (!document->init()) {
        setError(error, kFileReadUnknownError, path, "The file \u201c" + name + "\u201d couldn\u2019t be opened.");
        return nullptr;
    }
    // Type and path are set before readFromFile, so the read and any later displayName already see
    // them.
    document->setFileType(type);
    document->setFileURL(path);
    if (!document->readFromFile(path, type)) {
        setError(error, kFileReadCorruptFileError, path,
                 "The file \u201c" + name +
                     "\u201d couldn\u2019t be opened because it isn\u2019t in the correct format.");
        return nullptr;
    }
    return document;
}

bool DocumentController::presentError(const Error& error) {
    // Headless, the alert is only journaled, and the answer is always false.
    Journal::record("alert", {"error", error.localizedDescription()});
    return false;
}

void DocumentController::noteNewRecentDocumentURL(const std::string& path) {
    // Any older entry for the path is removed before the path goes to the front. With [a, b, c]
    // and a limit of 3, noting b gives [b, a, c]; noting d next gives [d, b, a, c], which is cut
    // back to [d, b, a].
    recent_.erase(std::remove(recent_.begin(), recent_.end(), path), recent_.end());
    recent_.insert(recent_.begin(), path);
    // A negative limit counts as 0, which empties the list.
    const size_t limit = static_cast<size_t>(std::max(0, maximumRecentDocumentCount()));
    if (recent_.size() > limit) {
        recent_.resize(limit);
    }
}

void DocumentController::noteNewRecentDocument(Document& document) {
    // Untitled documents have no path and never enter the recent list.
    if (!document.fileURL().empty()) {
        noteNewRecentDocumentURL(document.fileURL());
    }
}

void DocumentController::addDocument(std::shared_ptr<Document> document) {
    // Null pointers and a document already held (the same object) are ignored, so each document
    // appears at most once.
    if (document && std::find(documents_.begin(), documents_.end(), document) == documents_.end()) {
        documents_.push_back(std::move(document));
    }
}

void DocumentController::removeDocument(Document* document) {
    // Matching is done on the raw pointer, so Document::close can pass `this`.
    documents_.erase(std::remove_if(documents_.begin(), documents_.end(),
                                    [&](const std::shared_ptr<Document>& d) { return d.get() == document; }),
                     documents_.end());
}

std::shared_ptr<Document> DocumentController::documentForURL(const std::string& path) const {
    for (const auto& d : documents_) {
        // Untitled documents never match, not even an empty path; the comparison is on exact text,
        // so differently spelled paths to the same file do not match.
        if (!d->fileURL().empty() && d->fileURL() == path) {
            return d;
        }
    }
    return nullptr;
}

}  // namespace platform
