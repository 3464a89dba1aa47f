/*
 * Serves a framed body in three phases: prefix, wrapped source, suffix. Started and delivered
 * flags plus offsets let each read resume where the last one stopped. The frame strings are built
 * lazily by mimePrefix and mimeSuffix and then cached. getLength sums the frame sizes and the
 * source's length, while getLengthProvided adds the frame offsets to the source's own count.
 */
#include "vesk/xplat/MimeSources.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vesk/xplat/core/VeskAssert.h"

namespace vesk {

MimeSources::MimeSources(std::unique_ptr<DataSource> source, std::string name)
    : _source(std::move(source)), name_(std::move(name)) {
    VESK_ASSERT(_source.get());
}

const std::string& MimeSources::mimePrefix() {
    // The separate built flag means an empty result is also cached, so buildMimePrefix runs only
    // once.
    if (!prefixBuilt_) {
        prefix_ = buildMimePrefix();
        prefixBuilt_ = true;
    }
    return prefix_;
}

const std::string& MimeSources::mimeSuffix() {
    if (!suffixBuilt_) {
        suffix_ = buildMimeSuffix();
        suffixBuilt_ = true;
    }
    return suffix_;
}

bool MimeSources::hasMoreData() {
    // Order matters: an unfinished non-empty prefix comes first, then the source until it is
    // exhausted, then an unsent suffix.
    if (!prefixDelivered_ && !mimePrefix().empty()) {
        return true;
    }
    if (!sourceExhausted_ && _source && _source->hasMoreData()) {
        return true;
    }
    if (suffixDelivered_) {
        return false;
    }
    return !mimeSuffix().empty();
}

void MimeSources::deliverPiece(const std::string& part, uint64_t& offset, bool& done, void* dataBuffer,
                               uint64_t maxDataLength, uint64_t& got) {
    // count is what remains of part after offset, capped by the buffer. For example, a 10-byte
    // prefix read through a 4-byte buffer goes out as 4, 4 and 2, and done is set on the third
    // read.
    const uint64_t count = std::min<uint64_t>(part.size() - offset, maxDataLength);
    // The whole buffer is zeroed, so any bytes past count read as zero.
    std::memset(dataBuffer, 0, maxDataLength);
    std::memcpy(dataBuffer, part.data() + offset, count);
    offset += count;
    got = count;
    done = offset == part.size();
}

bool MimeSources::getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) {
    // A caller that reuses its count must not see the last call's bytes again.
    got = 0;
    VESK_ASSERT(dataBuffer);
    VESK_ASSERT(maxDataLength > 0);
    if (dataBuffer == nullptr || maxDataLength == 0) {
        return false;
    }

    if (!prefixDelivered_) {
        const std::string& mimePrefix = this->mimePrefix();
        if (!prefixStarted_) {
            prefixStarted_ = true;
            VESK_ASSERT(mimePrefix.size() <= maxDataLength);
        }
        if (!mimePrefix.empty()) {
            deliverPiece(mimePrefix, prefixOffset_, prefixDelivered_, dataBuffer, maxDataLength, got);
            return true;
        }
        // An empty prefix is marked delivered without using up the call, so this same call moves
        // on to the source.
        prefixDelivered_ = true;
    }

    if (!sourceExhausted_) {
        if (!_source) {
            sourceExhausted_ = true;
        } else {
            uint64_t sourceGot = 0;
            if (!_source->getData(dataBuffer, maxDataLength, sourceGot)) {
                // got stays 0 and sourceExhausted_ is unchanged, so the next call asks the source
                // again.
                return false;
            }
            if (sourceGot > 0) {
                // Capped in case the source reports more bytes than the buffer holds.
                got = std::min(sourceGot, maxDataLength);
                return true;
            }
            // A zero-byte read ends the source for good, and this call goes on to the suffix.
            sourceExhausted_ = true;
        }
    }

    if (suffixDelivered_) {
        // After everything has gone out, a call still succeeds, with got 0.
        return true;
    }
    const std::string& mimeSuffix = this->mimeSuffix();
    if (!suffixStarted_) {
        suffixStarted_ = true;
        VESK_ASSERT(mimeSuffix.size() < maxDataLength);
    }
    if (mimeSuffix.empty()) {
        suffixDelivered_ = true;
        return true;
    }
    deliverPiece(mimeSuffix, suffixOffset_, suffixDelivered_, dataBuffer, maxDataLength, got);
    return true;
}

uint64_t MimeSources::getLengthProvided() {
    // Returns 0 until getData has first touched the prefix. After that, the offsets count the
    // frame bytes already handed out.
    if (!prefixStarted_) {
        return 0;
    }
    const uint64_t fromSource = _source ? _source->getLengthProvided() : 0;
    return prefixOffset_ + fromSource + suffixOffset_;
}

uint64_t MimeSources::getLength() {
    VESK_ASSERT(_source.get());
    const uint64_t fromSource = _source ? _source->getLength() : 0;
    // This builds both frame strings, so setters called afterwards no longer change the frame. For
    // example, a 20-byte prefix, a 1000-byte source and an empty suffix give 1020.
    return mimePrefix().size() + mimeSuffix().size() + fromSource;
}

bool MimeSources::isFirstInTransfer() const { return _source ? _source->isFirstInTransfer() : true; }

bool MimeSources::isLastInTransfer() const { return _source ? _source->isLastInTransfer() : true; }

std::string MimeSources::getMD5Sum() const { return _source ? _source->getMD5Sum() : std::string(); }

bool MimeSources::lastError(std::string& message) const { return _source ? _source->lastError(message) : false; }

}  // namespace vesk
