/*
 * Wraps POSIX calls as the platform's file operations. errorForErrno turns each errno into a
 * Cocoa-domain Error, which is handed back only when the caller passed an error pointer. Most
 * operations first ask FaultInjection whether to fail or raise, then work on raw descriptors held
 * by FdCloser. FdCloser closes them on every return path unless ownership is passed on by setting
 * the descriptor to -1. Copying and reading share openRegularFile, so both refuse non-regular
 * files the same way, and their write loops retry interrupted calls and finish partial writes.
 */
#include "platform/foundation/FileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/foundation/FaultInjection.h"

namespace platform {

namespace {

// Owns a descriptor for one scope; a negative value means there is nothing to close.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// Lets every method accept a null error pointer and still report failure through its return value.
void setError(Error* out, Error value) {
    if (out != nullptr) {
        *out = std::move(value);
    }
}

// A descriptor for reading the regular file at `path`, or -1 with the error. It is opened without
// waiting, so a FIFO with no writer cannot hold the caller, and anything but a regular file is
// refused before a byte is read; the descriptor then blocks as usual.
int openRegularFile(const std::string& path, Error* error) {
    FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    struct stat st {};
    int failure = 0;
    // An open or fstat failure leaves its errno for this branch.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        failure = errno;
    } else if (!S_ISREG(st.st_mode)) {
        // A folder is reported as EISDIR and any other non-regular kind as EINVAL; errorForErrno
        // maps both to the unknown read error.
        failure = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        failure = errno;
    }
    if (failure != 0) {
        setError(error, FileManager::errorForErrno(failure, path, false));
        return -1;
    }
    const int fd = file.fd;
    // Taking the descriptor out of the closer hands ownership to the caller, who must close it.
    file.fd = -1;
    return fd;
}

}  // namespace

FileManager& FileManager::defaultManager() {
    // Never destroyed, so the manager stays usable during exit; it holds no state, and one
    // instance serves every caller.
    static auto* manager = new FileManager;
    return *manager;
}

Error FileManager::errorForErrno(int err, const std::string& path, bool writing) {
    // Any errno not listed keeps the unknown read or write code. For example, ENOENT gives
    // kReadNoSuchFileError (260) when reading and kNoSuchFileError (4) when writing, while EEXIST
    // and ENOSPC give a write code even for a read.
    long code = writing ? kWriteUnknownError : kReadUnknownError;
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            code = writing ? kNoSuchFileError : kReadNoSuchFileError;
            break;
        case EACCES:
        case EPERM:
        case EROFS:
            code = writing ? kWriteNoPermissionError : kReadNoPermissionError;
            break;
        case EEXIST:
            code = kWriteFileExistsError;
            break;
        case ENOSPC:
        case EDQUOT:
            code = kWriteOutOfSpaceError;
            break;
        default:
            break;
    }
    // strerror supplies the description, so the text follows the C library's wording for that
    // errno.
    return Error(kCocoaErrorDomain, code, {{kFilePathErrorKey, path}, {kLocalizedDescriptionKey, std::strerror(err)}});
}

bool FileManager::fileExistsAtPath(const std::string& path) const {
    if (FaultInjection::check("fileExistsAtPath", path)) {
        return false;
    }
    struct stat st {};
    // An empty path gives false without a system call; stat follows symbolic links, so a dangling
    // link counts as absent.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
    // An armed Fail is reported as EIO, which maps to the unknown read error.
    if (FaultInjection::check("attributesOfItemAtPath", path)) {
        setError(error, errorForErrno(EIO, path, false));
        return std::nullopt;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        setError(error, errorForErrno(errno, path, false));
        return std::nullopt;
    }
    FileAttributes attrs;
    attrs.size = static_cast<uint64_t>(st.st_size);
    attrs.isDirectory = S_ISDIR(st.st_mode);
    attrs.isRegularFile = S_ISREG(st.st_mode);
    return attrs;
}

bool FileManager::copyItemAtPath(const std::string& from, const std::string& to, Error* error) const {
    // The fault check and the injected error name the destination, not the source.
    if (FaultInjection::check("copyItemAtPath", to)) {
        setError(error, errorForErrno(EIO, to, true));
        return false;
    }
    FdCloser in{openRegularFile(from, error)};
    if (in.fd < 0) {
        return false;
    }
    struct stat st {};
    // The mode is taken from the open descriptor, so it belongs to the same file that is copied.
    if (::fstat(in.fd, &st) != 0) {
        setError(error, errorForErrno(errno, from, false));
        return false;
    }
    // O_EXCL makes an existing destination fail with EEXIST instead of being overwritten; only the
    // source's permission bits are kept, and the umask may clear some of them.
    FdCloser out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777)};
    if (out.fd < 0) {
        setError(error, errorForErrno(errno, to, true));
        return false;
    }
    char buffer[65536];
    while (true) {
        ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n == 0) {
            break;
        }
        int failure = 0;
        if (n < 0) {
            // An interrupted read is retried without touching the destination.
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
        }
        // The inner loop finishes a partial write: if a 65536-byte read is followed by a write of
        // 40000 bytes, the next pass writes the other 25536 from buffer + 40000.
        for (ssize_t done = 0; failure == 0 && done < n;) {
            ssize_t w = ::write(out.fd, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                // A write of zero bytes counts as EIO, so the loop cannot spin without progress.
                failure = w < 0 ? errno : EIO;
                break;
            }
            done += w;
        }
        // This call created the destination, so unlinking it on failure leaves no partial copy.
        if (failure != 0) {
            ::unlink(to.c_str());
            setError(error, errorForErrno(failure, to, true));
            return false;
        }
    }
    // A close error can report a write that failed late, so the copy is discarded too; the closer
    // is disarmed because the descriptor is gone either way.
    if (::close(out.fd) != 0) {
        int err = errno;
        out.fd = -1;
        ::unlink(to.c_str());
        setError(error, errorForErrno(err, to, true));
        return false;
    }
    out.fd = -1;
    return true;
}

bool FileManager::linkItemAtPath(const std::string& from, const std::string& to, Error* error) const {
    if (FaultInjection::check("linkItemAtPath", to)) {
        setError(error, errorForErrno(EIO, to, true));
        return false;
    }
    // linkat without flags does not follow a symbolic link at `from`, so the link itself gets the
    // new name.
    if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) != 0) {
        const int err = errno;
        // For ENOENT the error names the source path; for every other errno it names the
        // destination.
        setError(error, errorForErrno(err, err == ENOENT ? from : to, true));
        return false;
    }
    return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) const {
    if (FaultInjection::check("removeItemAtPath", path)) {
        setError(error, errorForErrno(EIO, path, true));
        return false;
    }
    std::error_code ec;
    // remove_all deletes a folder with its contents and returns how many items it removed; zero
    // with no error means nothing was there, which is reported as ENOENT.
    if (std::filesystem::remove_all(path, ec) == 0 || ec) {
        setError(error, errorForErrno(ec ? ec.value() : ENOENT, path, true));
        return false;
    }
    return true;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories, Error* error) const {
    // The folders made here hold the user's own files (preferences): only the user may enter them,
    // whatever the umask, so no other user can plant or swap a file inside.
    constexpr mode_t kFolderMode = 0700;
    // Without intermediate folders a single mkdir decides, so an existing folder fails with
    // EEXIST.
    if (!withIntermediateDirectories) {
        if (::mkdir(path.c_str(), kFolderMode) != 0) {
            setError(error, errorForErrno(errno, path, true));
            return false;
        }
        return true;
    }
    // An empty path fails at once, which also keeps folder.back() below from reading an empty
    // string.
    int failure = path.empty() ? ENOENT : 0;
    // The search starts at index 1 to skip a leading slash: "/a/b" tries "/a" and then "/a/b". A
    // prefix ending in a slash, as in "a//b" or "a/b/", is skipped because its folder was already
    // tried.
    for (size_t end = path.find('/', 1); failure == 0; end = path.find('/', end + 1)) {
        const std::string folder = path.substr(0, end);
        struct stat st {};
        if (folder.back() != '/' && ::mkdir(folder.c_str(), kFolderMode) != 0) {
            failure = errno;
            // A folder that already exists counts as made; a file or anything else at that name
            // keeps EEXIST and stops the loop.
            if (failure == EEXIST && ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                failure = 0;
            }
        }
        if (end == std::string::npos) {
            break;
        }
    }
    if (failure != 0) {
        setError(error, errorForErrno(failure, path, true));
        return false;
    }
    return true;
}

std::optional<std::string> FileManager::contentsAtPath(const std::string& path, uint64_t maximumBytes,
                                                       Error* error) const {
    // An armed Fail is reported as EIO, the unknown read error.
    if (FaultInjection::check("contentsAtPath", path)) {
        setError(error, errorForErrno(EIO, path, false));
        return std::nullopt;
    }
    FdCloser in{openRegularFile(path, error)};
    struct stat st {};
    // When the descriptor is -1, openRegularFile has already filled the error.
    if (in.fd < 0 || ::fstat(in.fd, &st) != 0) {
        return std::nullopt;
    }
    // The bound is checked against the size before any byte is read.
    if (static_cast<uint64_t>(st.st_size) > maximumBytes) {
        setError(error, errorForErrno(EFBIG, path, false));
        return std::nullopt;
    }
    // The size is where reading starts, not a promise: the file may grow while it is read, and
    // reading stops once it passes the bound.
    std::string bytes;
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            setError(error, errorForErrno(errno, path, false));
            return std::nullopt;
        }
        if (n == 0) {
            return bytes;
        }
        // The check is written as a subtraction, which cannot underflow because the string never
        // passes the bound: with a bound of 100 and 80 bytes held, a 30-byte read fails with
        // EFBIG.
        if (static_cast<uint64_t>(n) > maximumBytes - bytes.size()) {
            setError(error, errorForErrno(EFBIG, path, false));
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

bool FileManager::writeDataAtomically(const std::string& path, const std::string& bytes, Error* error) const {
    if (FaultInjection::check("writeDataAtomically", path)) {
        setError(error, errorForErrno(EIO, path, true));
        return false;
    }
    // The temporary file sits in the same folder, so the rename stays on one file system, where it
    // swaps the name in a single step.
    std::string temporary = path + ".XXXXXX";
    // mkostemp replaces the trailing X's with a unique suffix and creates the file exclusively.
    FdCloser out{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (out.fd < 0) {
        setError(error, errorForErrno(errno, path, true));
        return false;
    }
    int failure = 0;
    for (size_t done = 0; failure == 0 && done < bytes.size();) {
        ssize_t w = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            failure = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    // mkostemp creates the file readable only by its owner; the final file gets 0644 instead.
    if (failure == 0 && ::fchmod(out.fd, 0644) != 0) {
        failure = errno;
    }
    // Flushing before the rename keeps the name from pointing at contents not yet on disk.
    if (failure == 0 && ::fsync(out.fd) != 0) {
        failure = errno;
    }
    const int fd = out.fd;
    out.fd = -1;
    // The closer is disarmed before closing so the descriptor is closed only once; a close error
    // counts only when nothing failed earlier, so the first error is the one reported.
    if (::close(fd) != 0 && failure == 0) {
        failure = errno;
    }
    if (failure == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) {
        failure = errno;
    }
    // After a successful rename the temporary name is gone, so it is unlinked only on failure.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        setError(error, errorForErrno(failure, path, true));
        return false;
    }
    return true;
}

}  // namespace platform
