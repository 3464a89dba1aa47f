#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {
class VeskError;
}

// Writes blocks of bytes at given positions into an output file: the file sinks write every
// response block through it, and the engine utilities use it to create or empty a file.
//
// Threads: one thread from creation to release; sinks that share a file serialise their use
// under their own mutex. Lifetime: exclusively owned; the file is closed by flushandclose (which
// synchronises it with the disk first), by close (which leaves that to whoever owns the whole
// file), or at the latest by the destructor (which synchronises it).
class PlatformFileOStream {
public:
    // Write mode 1 empties an existing file after opening it; every other mode keeps its content.
    static constexpr int kWriteModeKeep = 0;
    static constexpr int kWriteModeTruncate = 1;

    // What may stand at the path: a regular file always; devices (such as /dev/null) unless the
    // caller wants regular files only.
    enum class Accept { RegularFilesAndDevices, RegularFilesOnly };

    // A stream for the path, created when nothing exists there. Null on failure, with the error
    // stored through `error` when it is not null: VESK_ERROR_INVALID_OUTPUT_FILE for a directory, a
    // link (never followed), a FIFO, a socket or another kind that `accept` does not take, an
    // existing unwritable file, a failed creation in an existing folder or a file that cannot be
    // opened; VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST when the parent folder does not exist. Never
    // waits for a reader, and never replaces a file that another writer has just made.
    static std::unique_ptr<PlatformFileOStream> fromPath(const std::string& path, int writeMode,
                                                         std::shared_ptr<vesk::VeskError>* error,
                                                         Accept accept = Accept::RegularFilesAndDevices);

    // Takes over an open file descriptor for writing.
    PlatformFileOStream(int handle, std::string path);
    ~PlatformFileOStream();
    PlatformFileOStream(const PlatformFileOStream&) = delete;
    PlatformFileOStream& operator=(const PlatformFileOStream&) = delete;

    // Moves to the position; a shorter file is first extended with zero bytes up to it.
    // Raises platform::ErrorException (VESK_ERROR_INSUFFICIENT_DISK_SPACE when the disk is full,
    // else VESK_ERROR_OPERATION_ERROR).
    void seekToPosition(uint64_t position);
    // Writes all the bytes at the current position. Raises platform::ErrorException:
    // VESK_ERROR_INSUFFICIENT_DISK_SPACE "Disk is full: ..." when the device has no space left,
    // VESK_ERROR_OPERATION_ERROR "Unknown exception" for any other failure. Nothing is retried and
    // the file stays open.
    void writeData(const void* bytes, uint64_t length);
    // Synchronises the file with the disk and closes it; later calls do nothing. Raises
    // platform::ErrorException (as writeData) when the bytes may not have reached the disk; the
    // file is closed either way.
    void flushandclose();
    // Closes the file without synchronising it: for writers of one part of a file whose owner
    // synchronises the whole file once for many parts (synchronisePath). Later calls do nothing.
    // Raises platform::ErrorException (VESK_ERROR_OPERATION_ERROR) when the close fails.
    void close();

    // Synchronises the file at `path` with the disk: every byte any writer has written into it so
    // far, through any descriptor. Raises platform::ErrorException:
    // VESK_ERROR_INSUFFICIENT_DISK_SPACE when the device is full, VESK_ERROR_OPERATION_ERROR when
    // the file cannot be opened or the bytes may not have reached the disk. Devices and read-only
    // file systems, which cannot be synchronised, count as done.
    static void synchronisePath(const std::string& path);
    // Cuts the regular file at `path` to `length` bytes when it is longer; a shorter one is left as
    // it is. Never follows a final link. Raises platform::ErrorException VESK_ERROR_OPERATION_ERROR
    // when the file cannot be opened, is not a regular file, or cannot be cut.
    static void truncatePath(const std::string& path, uint64_t length);

    // The device and inode of the open file, which tell it apart from whatever takes its path
    // later; false once the stream is closed.
    bool fileIdentity(uint64_t& device, uint64_t& inode) const;

    const std::string& path() const { return path_; }
    bool isOpen() const { return handle_ >= 0; }

    // How often the streams of this process have synchronised a file with the disk.
    static uint64_t syncCountForTest();

private:
    [[noreturn]] void raiseWriteFailure(int error, const char* operation) const;

    int handle_;
    std::string path_;
};
