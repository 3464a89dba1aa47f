#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSource.h"

namespace vesk {

// A whole file as a request body. The file is opened at construction and read through that open
// file until the source goes, so a file renamed or removed meanwhile is still read whole.
//
// Only a regular file makes a source: construction raises platform::ErrorException with
// VESK_ERROR_INVALID_INPUT_FILE and the reason "Filepath <path> doesn't exist", or "Filepath
// <path> exists and can't be opened" for anything that is there but cannot be read as one
// (no permission, a directory, a socket, a named pipe, a device).
//
// The length is the file's length when it was opened. A read that fails, or finds the file
// ended before that length (it shrank), answers false: the request then ends with
// VESK_ERROR_NOT_ENOUGH_DATA rather than send a short body, and lastError tells which byte could
// not be read.
//
// Threads: one thread at a time. Lifetime: owned by its request.
class FileSource : public DataSource {
public:
    explicit FileSource(const std::string& path);
    ~FileSource() override;

    bool hasMoreData() override;
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override;
    uint64_t getLengthProvided() override;
    // The file's length (endByte).
    uint64_t getLength() override;
    std::string getContentType() const override;
    bool isFirstInTransfer() const override;
    bool isLastInTransfer() const override;
    // The MD5 digest of the whole file, base64-encoded; empty when the file cannot be read.
    std::string getMD5Sum() const override;
    // True, with the reason, after a read that failed; otherwise false with an empty message.
    bool lastError(std::string& message) const override;

    // The three positions: the body is [startByte, endByte), currentByte the next byte to read.
    uint64_t getStartByte() const;
    void setStartByte(uint64_t startByte);
    uint64_t getCurrentByte() const;
    void setCurrentByte(uint64_t currentByte);
    uint64_t getEndByte() const;
    void setEndByte(uint64_t endByte);

    const std::string& path() const;

private:
    struct Reader;
    std::unique_ptr<Reader> reader_;
};

}  // namespace vesk
