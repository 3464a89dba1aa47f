#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"

namespace platform {

// The attributes of a file the callers read.
struct FileAttributes {
    uint64_t size = 0;         // NSFileSize
    bool isDirectory = false;  // NSFileType is a directory
    bool isRegularFile = false;
};

// File calls on POSIX files, with the platform's results and errors: a call that fails returns
// false (or no value) and, when asked, fills an error of the Cocoa domain carrying the path.
// Any of them may also raise platform::ErrorException, which tests bring about with
// FaultInjection (the operation names are the method names).
//
// Threads: any thread; it keeps no state.
class FileManager {
public:
    // Cocoa error codes used here.
    static constexpr long kNoSuchFileError = 4;
    static constexpr long kReadUnknownError = 256;
    static constexpr long kReadNoPermissionError = 257;
    static constexpr long kReadNoSuchFileError = 260;
    static constexpr long kWriteUnknownError = 512;
    static constexpr long kWriteNoPermissionError = 513;
    static constexpr long kWriteFileExistsError = 516;
    static constexpr long kWriteOutOfSpaceError = 640;

    static FileManager& defaultManager();

    // True when anything (following symbolic links) exists at the path.
    bool fileExistsAtPath(const std::string& path) const;
    std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, Error* error = nullptr) const;
    // Copies a regular file byte for byte. Fails when the destination exists or its folder does not,
    // or when the source is no regular file (opening it never waits, as for a FIFO without a writer).
    // A failed copy leaves no partial destination behind.
    bool copyItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr) const;
    // A second name for the item at `from` (a hard link; a symbolic link is linked, not followed).
    // Fails when `to` exists.
    bool linkItemAtPath(const std::string& from, const std::string& to, Error* error = nullptr) const;
    bool removeItemAtPath(const std::string& path, Error* error = nullptr) const;
    // Makes the folder (and, when asked, each missing folder above it) with mode 0700 whatever the
    // umask; folders that exist are left as they are. True when a folder is at the path afterwards
    // (when asked for intermediate folders) or was made (when not).
    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error = nullptr) const;
    // The whole file, or nothing when it cannot be read. Only a regular file is read (also behind a
    // symbolic link): a FIFO, a device or a folder gives nothing, and opening never waits for a
    // FIFO's writer. A file larger than `maximumBytes` gives nothing without being read.
    std::optional<std::string> contentsAtPath(const std::string& path, uint64_t maximumBytes = UINT64_MAX,
                                              Error* error = nullptr) const;
    // Writes `bytes` to a new temporary file beside `path`, flushes it to disk and renames it into
    // place, so that a reader sees the old file or the whole new one, never a part. On failure the
    // old file is untouched and no temporary file is left. Operation name "writeDataAtomically".
    bool writeDataAtomically(const std::string& path, const std::string& bytes, Error* error = nullptr) const;

    // The platform error for an errno value met while reading (or writing) `path`.
    static Error errorForErrno(int err, const std::string& path, bool writing);
};

}  // namespace platform
