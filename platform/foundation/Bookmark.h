#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"

namespace platform {

// Security-scoped bookmarks: data that names a folder and, in a sandboxed application, carries the
// user's grant to reach it in later runs.
//
// Linux has no application sandbox, so the data is a small property list of our own: the absolute
// path and the identity (device and inode) of the folder it was made for. A grant belongs to that
// folder: resolving gives the path back while the same folder is there, and no path, reported
// stale, when the folder is gone or another one took its place (the user has to grant access
// again). Data of any other shape resolves to nothing and is not stale.
//
// Starting access is recorded only ("securityScopedAccess\tstarted\t<path>"); there is nothing to
// unlock. Making and resolving are journaled too ("bookmark\tmade\t<path>",
// "bookmark\tresolved\t<path>", "bookmark\tstale\t<path>").
//
// Threads: any thread; no state.
class Bookmark {
public:
    // Creation option: a bookmark with a security scope.
    static constexpr unsigned long kCreationWithSecurityScope = 1UL << 11;  // 2048
    // Resolution option: resolve a bookmark with a security scope.
    static constexpr unsigned long kResolutionWithSecurityScope = 1UL << 10;  // 1024

    // Bookmark data for the existing file or folder at the absolute `path`; nothing (and an error
    // of the Cocoa domain) when there is nothing at the path or the path is relative.
    static std::optional<std::vector<uint8_t>> bookmarkDataForPath(const std::string& path, unsigned long options,
                                                                   Error* error = nullptr);

    // The path the data names; nothing when it cannot be resolved, with `isStale` (when given) set
    // when the grant no longer holds for what is at the path. `relativeTo` is not used (bookmarks
    // here are absolute) and may be null.
    static std::optional<std::string> resolveBookmarkData(const std::vector<uint8_t>& data, unsigned long options,
                                                          const std::string* relativeTo, bool* isStale,
                                                          Error* error = nullptr);

    // startAccessingSecurityScopedResource: true, recorded.
    static bool startAccessingSecurityScopedResource(const std::string& path);
};

}  // namespace platform
