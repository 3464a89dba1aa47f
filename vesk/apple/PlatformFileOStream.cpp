#include "vesk/apple/PlatformFileOStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/foundation/ErrorException.h"
#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/core/VeskError.h"

namespace {

std::atomic<uint64_t> syncCount{0};

int synchroniseDescriptor(int handle) {
    syncCount.fetch_add(1, std::memory_order_relaxed);
    // The bytes and what reading them back needs (the length, the blocks) reach the disk; the
    // times of the file, which nothing reads back, are left to the next ordinary write-back and
    // cost no journal commit of their own.
    return ::fdatasync(handle);
}

std::shared_ptr<vesk::VeskError> failWith(std::shared_ptr<vesk::VeskError>* error, vesk_error code,
                                          const std::string& reason) {
    if (error != nullptr) {
        *error = MacVESKUtils::createVeskError(code, reason);
    }
    return nullptr;
}

std::string parentOf(const std::string& path) {
    std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool isDirectory(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Devices (/dev/null, a full device) are written as they are; what a stream writes never reaches
// a folder, a FIFO, a socket or the target of a link.
bool acceptedKind(mode_t mode, PlatformFileOStream::Accept accept) {
    if (S_ISREG(mode)) {
        return true;
    }
    return accept == PlatformFileOStream::Accept::RegularFilesAndDevices && (S_ISCHR(mode) || S_ISBLK(mode));
}

}  // namespace

std::unique_ptr<PlatformFileOStream> PlatformFileOStream::fromPath(const std::string& path, int writeMode,
                                                                   std::shared_ptr<vesk::VeskError>* error,
                                                                   Accept accept, Access access) {
    struct stat info;
    bool exists = ::lstat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "File path '" + path + "' is a directory");
        return nullptr;
    }
    if (exists && !acceptedKind(info.st_mode, accept)) {
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "File path '" + path + "' is not a regular file");
        return nullptr;
    }
    if (exists && ::access(path.c_str(), W_OK) != 0) {
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "File exists but is not writable");
        return nullptr;
    }
    const bool reading = access == Access::ReadWrite;
    if (exists && reading && ::access(path.c_str(), R_OK) != 0) {
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "File exists but is not readable");
        return nullptr;
    }

    // Never follows a final link, and never waits: a FIFO put there since the check above is
    // refused below instead of blocking until someone reads it.
    const int openFlags = (reading ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int handle = -1;
    if (!exists) {
        // Exclusive creation: when two writers of one file race here, the second opens the file the
        // first made instead of replacing it (and with it the bytes already written into it).
        handle = ::open(path.c_str(), openFlags | O_CREAT | O_EXCL, 0666);
        if (handle < 0 && errno != EEXIST) {
            int creationError = errno;
            bool parentExists = isDirectory(parentOf(path));
            failWith(error, parentExists ? VESK_ERROR_INVALID_OUTPUT_FILE : VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST,
                     "File creation failed. Path: '" + path + "' Error: '" + std::strerror(creationError) +
                         "' ParentDirectory: '" + (parentExists ? "TRUE" : "FALSE") + "'");
            return nullptr;
        }
    }
    if (handle < 0) {
        handle = ::open(path.c_str(), openFlags);
        if (handle < 0) {
            failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "Could not create file");
            return nullptr;
        }
    }
    struct stat opened;
    if (::fstat(handle, &opened) != 0 || !acceptedKind(opened.st_mode, accept)) {
        // Something else took the path's place between the check and the open.
        ::close(handle);
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "File path '" + path + "' is not a regular file");
        return nullptr;
    }
    auto stream = std::make_unique<PlatformFileOStream>(handle, path);
    // Writes to a device wait as they always did.
    const int flags = ::fcntl(handle, F_GETFL);
    if (flags >= 0) {
        ::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
    }
    // Only regular files have a length to cut; devices such as /dev/null keep theirs.
    if (writeMode == kWriteModeTruncate && S_ISREG(opened.st_mode) && ::ftruncate(handle, 0) != 0) {
        failWith(error, VESK_ERROR_INVALID_OUTPUT_FILE, "Could not create file");
        return nullptr;
    }
    return stream;
}

bool PlatformFileOStream::fileIdentity(uint64_t& device, uint64_t& inode) const {
    struct stat info;
    if (handle_ < 0 || ::fstat(handle_, &info) != 0) {
        return false;
    }
    device = static_cast<uint64_t>(info.st_dev);
    inode = static_cast<uint64_t>(info.st_ino);
    return true;
}

PlatformFileOStream::PlatformFileOStream(int handle, std::string path) : handle_(handle), path_(std::move(path)) {}

PlatformFileOStream::~PlatformFileOStream() {
    if (handle_ >= 0) {
        // Nobody is left to hear of a failure here; flushandclose reports it to callers that ask.
        synchroniseDescriptor(handle_);
        ::close(handle_);
    }
}

uint64_t PlatformFileOStream::syncCountForTest() { return syncCount.load(std::memory_order_relaxed); }

void PlatformFileOStream::raiseWriteFailure(int error, const char* operation) const {
    const char* description = std::strerror(error);
    // The platform reports a full device with this text; it is what tells a full disk apart.
    if (std::strstr(description, "No space left") != nullptr) {
        throw platform::ErrorException(MacVESKUtils::createError(VESK_ERROR_INSUFFICIENT_DISK_SPACE,
                                                                 std::string("Disk is full: ") + operation +
                                                                     " failed for '" + path_ + "': " + description));
    }
    throw platform::ErrorException(MacVESKUtils::createError(VESK_ERROR_OPERATION_ERROR, "Unknown exception"));
}

void PlatformFileOStream::seekToPosition(uint64_t position) {
    if (handle_ < 0) {
        raiseWriteFailure(EBADF, "seekToPosition");
    }
    // A position past the end is not made part of the file here: the next write there leaves the
    // bytes before it reading as zeros. Cutting or growing the file to the position would race
    // with another writer of the same file, whose blocks past this position a shrink would cut.
    if (::lseek(handle_, static_cast<off_t>(position), SEEK_SET) < 0) {
        raiseWriteFailure(errno, "seekToPosition");
    }
}

void PlatformFileOStream::writeData(const void* bytes, uint64_t length) {
    if (handle_ < 0) {
        raiseWriteFailure(EBADF, "writeData");
    }
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        ssize_t written = ::write(handle_, next, length);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            raiseWriteFailure(errno, "writeData");
        }
        next += written;
        length -= static_cast<uint64_t>(written);
    }
}

void PlatformFileOStream::writeDataAt(uint64_t position, const void* bytes, uint64_t length) {
    if (handle_ < 0) {
        raiseWriteFailure(EBADF, "writeDataAt");
    }
    const char* next = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t written = ::pwrite(handle_, next, length, static_cast<off_t>(position));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            raiseWriteFailure(errno, "writeDataAt");
        }
        next += written;
        position += static_cast<uint64_t>(written);
        length -= static_cast<uint64_t>(written);
    }
}

int64_t PlatformFileOStream::readAt(uint64_t position, void* bytes, uint64_t length) const {
    if (handle_ < 0) {
        return -1;
    }
    char* next = static_cast<char*>(bytes);
    uint64_t done = 0;
    while (done < length) {
        const ssize_t got = ::pread(handle_, next + done, length - done, static_cast<off_t>(position + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return -1;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<uint64_t>(got);
    }
    return static_cast<int64_t>(done);
}

void PlatformFileOStream::cutTo(uint64_t length) {
    struct stat info {};
    if (handle_ < 0 || ::fstat(handle_, &info) != 0) {
        raiseWriteFailure(handle_ < 0 ? EBADF : errno, "cutTo");
    }
    // Only regular files have a length to cut; devices such as /dev/null keep theirs.
    if (S_ISREG(info.st_mode) && static_cast<uint64_t>(info.st_size) > length &&
        ::ftruncate(handle_, static_cast<off_t>(length)) != 0) {
        raiseWriteFailure(errno, "cutTo");
    }
}

void PlatformFileOStream::synchronise() {
    if (handle_ < 0) {
        raiseWriteFailure(EBADF, "synchronise");
    }
    const int syncResult = synchroniseDescriptor(handle_);
    const int syncError = errno;
    if (syncResult != 0 && syncError != EINVAL && syncError != EROFS) {
        raiseWriteFailure(syncError, "synchronise");
    }
}

bool PlatformFileOStream::state(State& state) const {
    struct stat info {};
    if (handle_ < 0 || ::fstat(handle_, &info) != 0) {
        return false;
    }
    state.device = static_cast<uint64_t>(info.st_dev);
    state.inode = static_cast<uint64_t>(info.st_ino);
    state.size = static_cast<uint64_t>(info.st_size);
    state.modified = static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    return true;
}

bool PlatformFileOStream::isAtPath(const std::string& path) const {
    struct stat open {};
    struct stat named {};
    return handle_ >= 0 && ::fstat(handle_, &open) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

void PlatformFileOStream::close() {
    if (handle_ < 0) {
        return;
    }
    const int closeResult = ::close(handle_);
    const int closeError = errno;
    handle_ = -1;
    if (closeResult != 0 && closeError != EINTR) {
        raiseWriteFailure(closeError, "close");
    }
}

void PlatformFileOStream::flushandclose() {
    if (handle_ < 0) {
        return;
    }
    int syncResult = synchroniseDescriptor(handle_);
    int syncError = errno;
    int closeResult = ::close(handle_);
    int closeError = errno;
    handle_ = -1;
    // Devices and pipes cannot be synchronised (EINVAL); any other failure means the bytes may not
    // have reached the disk, which the caller must not take for success.
    if (syncResult != 0 && syncError != EINVAL && syncError != EROFS) {
        raiseWriteFailure(syncError, "flushandclose");
    }
    if (closeResult != 0 && closeError != EINTR) {
        raiseWriteFailure(closeError, "flushandclose");
    }
}
