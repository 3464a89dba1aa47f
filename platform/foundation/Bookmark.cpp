/*
 * Makes and resolves bookmark data as a binary property list holding a path and that path's device
 * and inode numbers. Making stats the path and writes the record. Resolving parses the record,
 * checks each field, then stats the path again and compares identities. A changed or missing
 * target is reported stale and gives no path. Starting access only journals.
 */
#include "platform/foundation/Bookmark.h"

#include <sys/stat.h>

#include <cerrno>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Journal.h"
#include "platform/foundation/PropertyList.h"

namespace platform {

namespace {

// Resolving demands this exact format text and version, so a record with any other value is
// malformed, not stale.
constexpr const char* kFormat = "VxSecurityScopedBookmark";
constexpr int64_t kVersion = 1;
// Cocoa's "file read corrupt" and "no such file" codes for data that names nothing usable.
constexpr long kFileReadCorruptFileError = 259;

// Callers may pass no error slot; every failure path goes through here so that case is handled
// once.
void setError(Error* out, Error value) {
    if (out != nullptr) {
        *out = std::move(value);
    }
}

struct Identity {
    int64_t device = 0;
    int64_t inode = 0;
};

// stat follows symbolic links, so the identity is that of the link's target; on failure stat's
// errno is left for the caller to read.
std::optional<Identity> identityOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return Identity{static_cast<int64_t>(st.st_dev), static_cast<int64_t>(st.st_ino)};
}

}  // namespace

std::optional<std::vector<uint8_t>> Bookmark::bookmarkDataForPath(const std::string& path, unsigned long options,
                                                                  Error* error) {
    // Bookmarks are absolute: an empty or relative path fails with EINVAL before anything is
    // looked up.
    if (path.empty() || path[0] != '/') {
        setError(error, FileManager::errorForErrno(EINVAL, path, false));
        return std::nullopt;
    }
    std::optional<Identity> identity = identityOf(path);
    if (!identity) {
        // errno still holds stat's failure here, e.g. ENOENT for a missing path or EACCES for an
        // unreadable parent.
        setError(error, FileManager::errorForErrno(errno, path, false));
        return std::nullopt;
    }
    const PropertyList record = PropertyList::dictionary({
        {"format", PropertyList::string(kFormat)},
        {"version", PropertyList::integer(kVersion)},
        {"path", PropertyList::string(path)},
        {"device", PropertyList::integer(identity->device)},
        {"inode", PropertyList::integer(identity->inode)},
        {"securityScope", PropertyList::boolean((options & kCreationWithSecurityScope) != 0)},
    });
    const std::string bytes = record.toBinary();
    Journal::record("bookmark", {"made", path});
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::optional<std::string> Bookmark::resolveBookmarkData(const std::vector<uint8_t>& data, unsigned long,
                                                         const std::string*, bool* isStale, Error* error) {
    // Cleared first so every exit that does not reach the stale branch, including malformed data,
    // reports not stale.
    if (isStale != nullptr) {
        *isStale = false;
    }
    const std::optional<PropertyList> parsed = PropertyList::fromBytes(std::string(data.begin(), data.end()));
    const PropertyList::Dictionary* record = parsed ? parsed->dictionaryValue() : nullptr;
    const PropertyList format = parsed ? (*parsed)["format"] : PropertyList();
    const PropertyList version = parsed ? (*parsed)["version"] : PropertyList();
    const PropertyList path = parsed ? (*parsed)["path"] : PropertyList();
    const PropertyList device = parsed ? (*parsed)["device"] : PropertyList();
    const PropertyList inode = parsed ? (*parsed)["inode"] : PropertyList();
    // Every field must be present with the right kind: an absolute, non-empty path text and
    // integer device and inode, with format and version equal to those written.
    const bool wellFormed = record != nullptr && format == PropertyList::string(kFormat) &&
                            version == PropertyList::integer(kVersion) && path.stringValue() != nullptr &&
                            !path.stringValue()->empty() && (*path.stringValue())[0] == '/' &&
                            device.integerValue() != nullptr && inode.integerValue() != nullptr;
    if (!wellFormed) {
        setError(error, Error(kCocoaErrorDomain, kFileReadCorruptFileError,
                              {{kLocalizedDescriptionKey, "The bookmark data isn\u2019t in the correct format."}}));
        return std::nullopt;
    }
    const std::string& target = *path.stringValue();
    std::optional<Identity> now = identityOf(target);
    // Stale covers both a target that no longer stats and one whose device or inode differs, such
    // as another folder now standing at the same path.
    if (!now || now->device != *device.integerValue() || now->inode != *inode.integerValue()) {
        if (isStale != nullptr) {
            *isStale = true;
        }
        // A folder that exists but is not the bookmarked one is reported as ENOENT; a failed stat
        // keeps its own errno.
        setError(error, FileManager::errorForErrno(now ? ENOENT : errno, target, false));
        Journal::record("bookmark", {"stale", target});
        return std::nullopt;
    }
    Journal::record("bookmark", {"resolved", target});
    return target;
}

// Nothing is unlocked, so this cannot fail and always returns true.
bool Bookmark::startAccessingSecurityScopedResource(const std::string& path) {
    Journal::record("securityScopedAccess", {"started", path});
    return true;
}

}  // namespace platform
