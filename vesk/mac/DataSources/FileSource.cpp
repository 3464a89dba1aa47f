/*
 * Serves a regular file as a request body through one read-only descriptor kept in Reader. getData
 * reads with pread at currentByte and advances it, so the body is whatever window [startByte,
 * endByte) the setters leave, which is the whole file by default. A failed or empty read stores a
 * reason in readError and answers false, and lastError returns that reason.
 */
#include "vesk/mac/DataSources/FileSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "vesk/mac/utility/MacVESKUtils.h"
#include "vesk/xplat/core/VESKUtils.h"

namespace vesk {

namespace {

// One read is bounded so that its count always fits the platform's signed result.
constexpr uint64_t kMaxReadLength = uint64_t{1} << 30;

}  // namespace

// The open file and the positions in it; the descriptor is closed with the reader.
struct FileSource::Reader {
    Reader() = default;
    // handle stays -1 unless the constructor kept the descriptor, so a descriptor already closed
    // on a failed open is not closed a second time.
    ~Reader() {
        if (handle >= 0) {
            ::close(handle);
        }
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    std::string path;
    uint64_t startByte = 0;
    uint64_t endByte = 0;
    uint64_t currentByte = 0;
    int handle = -1;
    // Why the last read failed; empty while none has.
    std::string readError;
};

FileSource::FileSource(const std::string& path) : reader_(std::make_unique<Reader>()) {
    reader_->path = path;
    // Not blocking: a named pipe at the path would otherwise hold the worker until a writer came.
    const int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info {};
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that will be read; its size becomes endByte, and with startByte 0 the whole file is the
    // body.
    if (handle >= 0 && ::fstat(handle, &info) == 0 && S_ISREG(info.st_mode)) {
        reader_->handle = handle;
        reader_->endByte = static_cast<uint64_t>(info.st_size);
        return;
    }
    if (handle >= 0) {
        ::close(handle);
    }
    struct stat existing {};
    // This stat only picks the message: any path that exists, a directory for instance, gets the
    // "exists" wording.
    const bool exists = ::stat(path.c_str(), &existing) == 0;
    MacVESKUtils::raiseError(VESK_ERROR_INVALID_INPUT_FILE,
                             "Filepath " + path + (exists ? " exists and can't be opened" : " doesn't exist"));
}

FileSource::~FileSource() = default;

bool FileSource::hasMoreData() { return reader_->currentByte < reader_->endByte; }

bool FileSource::getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) {
    got = 0;
    Reader& reader = *reader_;
    if (reader.currentByte >= reader.endByte || maxDataLength == 0) {
        return true;
    }
    // For example, maxDataLength 4096 with currentByte 9000 and endByte 10000 asks for 1000 bytes.
    const uint64_t wanted = std::min({maxDataLength, reader.endByte - reader.currentByte, kMaxReadLength});
    ssize_t read;
    do {
        read = ::pread(reader.handle, dataBuffer, static_cast<size_t>(wanted), static_cast<off_t>(reader.currentByte));
    } while (read < 0 && errno == EINTR);
    if (read < 0) {
        reader.readError = "Filepath " + reader.path + " could not be read at byte " +
                           std::to_string(reader.currentByte) + ": " + std::strerror(errno);
        return false;
    }
    if (read == 0) {
        // The file is shorter than when the body's length was taken; the bytes will not come.
        reader.readError = "Filepath " + reader.path + " ended at byte " + std::to_string(reader.currentByte) +
                           ", before the " + std::to_string(reader.endByte) + " bytes expected";
        return false;
    }
    // A partial read is accepted: got reports it and the caller asks again for the rest.
    got = static_cast<uint64_t>(read);
    reader.currentByte += got;
    return true;
}

// Counted from startByte, so a source narrowed to a range reports only the bytes of that range
// read so far.
uint64_t FileSource::getLengthProvided() { return reader_->currentByte - reader_->startByte; }

uint64_t FileSource::getLength() { return reader_->endByte; }

std::string FileSource::getContentType() const { return "application/octet-stream"; }

bool FileSource::isFirstInTransfer() const { return true; }

bool FileSource::isLastInTransfer() const { return true; }

std::string FileSource::getMD5Sum() const { return VESKUtils::fileMD5(reader_->path, true); }

bool FileSource::lastError(std::string& message) const {
    message = reader_->readError;
    return !message.empty();
}

uint64_t FileSource::getStartByte() const { return reader_->startByte; }
void FileSource::setStartByte(uint64_t startByte) { reader_->startByte = startByte; }
uint64_t FileSource::getCurrentByte() const { return reader_->currentByte; }
void FileSource::setCurrentByte(uint64_t currentByte) { reader_->currentByte = currentByte; }
uint64_t FileSource::getEndByte() const { return reader_->endByte; }
void FileSource::setEndByte(uint64_t endByte) { reader_->endByte = endByte; }

const std::string& FileSource::path() const { return reader_->path; }

}  // namespace vesk
