#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vesk/xplat/DataSource.h"

namespace vesk {

// A request body framed around another source: a prefix, then the wrapped source's bytes, then a
// suffix. The service factories wrap every upload body in one (with an empty frame for a part,
// with the finalise JSON as the prefix around a NullSource for the finalise request).
//
// Reads: at most one of prefix, wrapped source and suffix delivers bytes per getData call, so a
// caller's block never mixes them. A prefix or suffix longer than the caller's buffer is handed
// out over several calls; the assertions that report such a buffer stay, as a caller that reads
// in small blocks is worth knowing about.
//
// The first read of 0 bytes from the wrapped source ends it: it is never asked again. A wrapped
// source whose read fails makes this read fail; the frame keeps its place, so the next call asks
// the wrapped source again.
//
// The prefix and suffix are built on first use (by hasMoreData, getData, getLengthProvided or
// getLength) and kept, so a subclass's setter for them must run before that.
//
// Threads: one at a time, like every source. Lifetime: owns the wrapped source.
class MimeSources : public DataSource {
public:
    // `name` is kept for the factories' benefit (they pass the file path); nothing reads it.
    MimeSources(std::unique_ptr<DataSource> source, std::string name);

    bool hasMoreData() override;
    // Sets got to 0 first. False for a null buffer, an empty buffer and a failed read of the
    // wrapped source.
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override;
    uint64_t getLengthProvided() override;
    uint64_t getLength() override;
    // The wrapped source's answers (those of a source of length 0 when there is none).
    bool isFirstInTransfer() const override;
    bool isLastInTransfer() const override;
    std::string getMD5Sum() const override;
    bool lastError(std::string& message) const override;

    // The bytes sent before and after the wrapped source; each is asked once.
    virtual std::string buildMimePrefix() = 0;
    virtual std::string buildMimeSuffix() = 0;

private:
    const std::string& mimePrefix();
    const std::string& mimeSuffix();
    // Copies the next piece of `part` from `offset` on; sets `done` once all of it has gone.
    static void deliverPiece(const std::string& part, uint64_t& offset, bool& done, void* dataBuffer,
                             uint64_t maxDataLength, uint64_t& got);

    std::unique_ptr<DataSource> _source;
    std::string name_;

    bool prefixStarted_ = false;
    bool prefixDelivered_ = false;
    uint64_t prefixOffset_ = 0;
    bool sourceExhausted_ = false;
    bool suffixStarted_ = false;
    bool suffixDelivered_ = false;
    uint64_t suffixOffset_ = 0;

    bool prefixBuilt_ = false;
    std::string prefix_;
    bool suffixBuilt_ = false;
    std::string suffix_;
};

}  // namespace vesk
