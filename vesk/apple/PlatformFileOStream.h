#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {
class VeskError;
}

// Writes blocks of bytes at given positions into an output file: the file sinks write every
// response block through it, and the engine utilities use it to create or empty a file. A stream
// opened for reading too lets its owner read back what the file holds (a download proves its
// bytes through the descriptor it wrote them with, whatever has taken the path since).
//
// Threads: one thread from creation to release, except for a stream that a download shares with
// its sinks and its flusher: writeDataAt, readAt, cutTo, synchronise, state and isAtPath may then be used
// from several threads at once, since each is one call on the descriptor, as long as nobody
// closes the stream (it closes when its last holder lets go). Lifetime: exclusively owned, or
// shared by the download that made it; the file is closed by flushandclose (which synchronises it
// with the disk first), by close (which leaves that to whoever owns the whole file), or at the
// latest by the destructor (which synchronises it).
class PlatformFileOStream {
public:
    // Write mode 1 empties an existing file after opening it; every other mode keeps its content.
    static constexpr int kWriteModeKeep = 0;
    static constexpr int kWriteModeTruncate = 1;

    // What may stand at the path: a regular file always; devices (such as /dev/null) unless the
    // caller wants regular files only.
    enum class Accept { RegularFilesAndDevices, RegularFilesOnly };
    // Whether the stream may read the file back as well (readAt).
    enum class Access { WriteOnly, ReadWrite };

    // A stream for the path, created when nothing exists there. Null on failure, with the error
    // stored through `error` when it is not null: VESK_ERROR_INVALID_OUTPUT_FILE for a directory, a
    // link (never followed), a FIFO, a socket or another kind that `accept` does not take, an
    // existing unwritable file, a failed creation in an existing folder or a file that cannot be
    // opened (with Access::ReadWrite also one that cannot be read); VESK_ERROR_PARENT_FOLDER_DOES_NOT_EXIST
    // when the parent folder does not exist. Never waits for a reader, and never replaces a file
    // that another writer has just made.
    static std::unique_ptr<PlatformFileOStream> fromPath(const std::string& path, int writeMode,
                                                         std::shared_ptr<vesk::VeskError>* error,
                                                         Accept accept = Accept::RegularFilesAndDevices,
                                                         Access access = Access::WriteOnly);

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
    // Writes all the bytes at `position`, without moving the stream's own position (several
    // writers of one shared stream never see each other's seeks). Raises as writeData.
    void writeDataAt(uint64_t position, const void* bytes, uint64_t length);
    // Reads up to `length` bytes the file holds at `position` into `bytes`, through this stream's
    // own descriptor, and answers how many: fewer only where the file ends (none past its end),
    // -1 when the file cannot be read (a stream opened write-only among them).
    int64_t readAt(uint64_t position, void* bytes, uint64_t length) const;
    // Cuts a regular file to `length` bytes when it is longer; a shorter file and a device are
    // left as they are. Raises platform::ErrorException VESK_ERROR_OPERATION_ERROR when it cannot.
    void cutTo(uint64_t length);
    // Synchronises the file with the disk and keeps it open. Raises as flushandclose.
    void synchronise();

    // The open file as it is now: which file it is, and its length and modification time.
    struct State {
        uint64_t device = 0;
        uint64_t inode = 0;
        uint64_t size = 0;
        // Nanoseconds since 1970.
        int64_t modified = 0;
    };
    // False once the stream is closed or when the file cannot be read.
    bool state(State& state) const;
    // Whether `path` still names this open file (a final link is not followed): false once another
    // file has taken the path, the file was removed, or the stream is closed.
    bool isAtPath(const std::string& path) const;

    // Synchronises the file with the disk and closes it; later calls do nothing. Raises
    // platform::ErrorException (as writeData) when the bytes may not have reached the disk; the
    // file is closed either way.
    void flushandclose();
    // Closes the file without synchronising it: for writers of one part of a file whose owner
    // synchronises the whole file once for many parts (synchronise). Later calls do nothing.
    // Raises platform::ErrorException (VESK_ERROR_OPERATION_ERROR) when the close fails.
    void close();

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
