/*
 * Runs the shared zlib loop for derived classes: write and flush point the stream at the input and
 * the whole output buffer, call doWrite, and getOutput judges the status, advances input and
 * exposes the produced bytes. After a member ends, startNextMember resets for another gzip member,
 * holds a lone first magic byte, or starts discarding. Any rejected status goes through fail,
 * which logs, closes and empties output, so later calls fail too.
 */
#include "vesk/xplat/ZipStreamHandler.h"

#include <boost/numeric/conversion/cast.hpp>

#include "vesk/xplat/api/vesk_log.h"

namespace vesk {

namespace {

// The two bytes every gzip member starts with.
constexpr uint8_t kGzipMagic0 = 0x1f;
constexpr uint8_t kGzipMagic1 = 0x8b;

}  // namespace

// Each write or flush yields at most bufferSize bytes, so callers loop until input is consumed.
ZipStreamHandler::ZipStreamHandler(size_t bufferSize) : outputBuffer_(bufferSize, 0) {}

std::string ZipStreamHandler::statusText(int status, const char* message) {
    std::string text;
    switch (status) {
        case Z_VERSION_ERROR:
            text = "Version Error.";
            break;
        case Z_BUF_ERROR:
            text = "Buffer Error.";
            break;
        case Z_MEM_ERROR:
            text = "Memory Error.";
            break;
        case Z_DATA_ERROR:
            text = "Data Error.";
            break;
        case Z_STREAM_ERROR:
            text = "Stream Error.";
            break;
        case Z_ERRNO:
            text = "Error.";
            break;
        case Z_NEED_DICT:
            text = "Dictionary Needed.";
            break;
        default:
            text = "Unknown zlib status: " + std::to_string(status) + ".";
            break;
    }
    if (message != nullptr) {
        text += " Message ";
        text += message;
    }
    return text;
}

void ZipStreamHandler::open() {
    if (!closed_) {
        return;
    }
    // zlib requires the input fields and the allocator fields to be set before the init call that
    // doOpen makes.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    int status = doOpen();
    if (status == Z_OK) {
        closed_ = false;
        return;
    }
    VESK_LOG_WARN("Error opening zlib stream: %s", statusText(status, stream_.msg).c_str());
}

void ZipStreamHandler::close() {
    if (closed_) {
        return;
    }
    int status = doClose();
    if (status != Z_OK) {
        VESK_LOG_WARN("Error closing zlib stream: %s", statusText(status, stream_.msg).c_str());
    }
    closed_ = true;
}

void ZipStreamHandler::setInput(const const_buffer& input) {
    // zlib counts in 32 bits; a larger block is a caller's error, not something to cut silently.
    stream_.avail_in = boost::numeric_cast<uInt>(input.size);
    stream_.next_in = const_cast<Bytef*>(input.data);
    stream_.next_out = outputBuffer_.data();
    stream_.avail_out = static_cast<uInt>(outputBuffer_.size());
}

bool ZipStreamHandler::getOutput(int status, const_buffer& input, const_buffer& output) {
    // Both counts come from how far zlib moved its pointers: with a 4096-byte buffer and avail_out
    // 1000 left, produced is 3096; with 500 bytes given and avail_in 0, consumed is 500.
    size_t produced = outputBuffer_.size() - stream_.avail_out;
    size_t consumed = input.size - stream_.avail_in;
    // Z_BUF_ERROR only means zlib could not progress, so it is tolerated when nothing was
    // produced, as in a flush that finds nothing pending.
    bool accepted = status == Z_OK || status == Z_STREAM_END || (status == Z_BUF_ERROR && produced == 0);
    // A call that was given input and neither consumed nor produced anything nor ended a member
    // would be repeated forever by the caller's loop: it counts as a failure.
    if (accepted && !input.empty() && consumed == 0 && produced == 0 && status != Z_STREAM_END) {
        accepted = false;
        if (status == Z_OK) {
            status = Z_BUF_ERROR;
        }
    }
    if (!accepted) {
        return false;
    }
    input.advance(consumed);
    output = const_buffer(outputBuffer_.data(), produced);
    if (status == Z_STREAM_END) {
        memberEnded_ = true;
    }
    return true;
}

void ZipStreamHandler::fail(const char* what, int status, const_buffer& output) {
    // The message is taken while the stream is still open, before close() ends it; an already
    // closed stream contributes none.
    std::string text = statusText(status, closed_ ? nullptr : stream_.msg);
    close();
    VESK_LOG_WARN("ZipStreamHandler failed to %s: %s", what, text.c_str());
    output = const_buffer();
}

bool ZipStreamHandler::startNextMember(const_buffer& input) {
    bool newMember = false;
    if (heldMagic_) {
        // The held byte was consumed from an earlier block, so this block's first byte must be the
        // second magic byte; write only calls here with non-empty input.
        newMember = input.data[0] == kGzipMagic1;
    } else if (input.size >= 2) {
        newMember = input.data[0] == kGzipMagic0 && input.data[1] == kGzipMagic1;
    } else if (input.data[0] == kGzipMagic0) {
        // Only the first byte of a possible header so far: decide with the next block.
        heldMagic_ = true;
        input.advance(1);
        return true;
    }
    if (!newMember) {
        VESK_LOG_WARN("Ignoring data after the end of the compressed stream");
        discarding_ = true;
        heldMagic_ = false;
        input.advance(input.size);
        return true;
    }
    if (doReset() != Z_OK) {
        return false;
    }
    memberEnded_ = false;
    if (heldMagic_) {
        heldMagic_ = false;
        // After the reset, the held first magic byte is replayed to zlib on its own, because it
        // was removed from an earlier block.
        const_buffer first(&kGzipMagic0, 1);
        const_buffer ignored;
        setInput(first);
        // The header byte alone produces nothing; anything but acceptance is a failure.
        if (!getOutput(doWrite(), first, ignored) || !first.empty()) {
            return false;
        }
    }
    return true;
}

bool ZipStreamHandler::write(const_buffer& input, const_buffer& output) {
    if (closed_) {
        fail("write", Z_ERRNO, output);
        return false;
    }
    output = const_buffer();
    if (input.empty()) {
        return true;
    }
    if (discarding_) {
        input.advance(input.size);
        return true;
    }
    if (memberEnded_) {
        if (!startNextMember(input)) {
            fail("write", Z_DATA_ERROR, output);
            return false;
        }
        // memberEnded_ still being set means the block was dropped or its single byte was held;
        // either way nothing is left for zlib now.
        if (memberEnded_ || input.empty()) {
            return true;
        }
    }
    inputSeen_ = true;
    setInput(input);
    int status = doWrite();
    if (!getOutput(status, input, output)) {
        // getOutput raises Z_OK to Z_BUF_ERROR only on its own copy, so the same change is
        // repeated here for the log text.
        fail("write", status == Z_OK ? Z_BUF_ERROR : status, output);
        return false;
    }
    return true;
}

bool ZipStreamHandler::flush(const_buffer& output) {
    if (closed_) {
        fail("flush", Z_ERRNO, output);
        return false;
    }
    output = const_buffer();
    if (memberEnded_ || discarding_) {
        // zlib holds nothing after the end of a member.
        return true;
    }
    // An empty input skips getOutput's no-progress check, so a flush that finds nothing pending
    // succeeds with empty output.
    const_buffer none;
    setInput(none);
    int status = doWrite();
    if (!getOutput(status, none, output)) {
        fail("flush", status, output);
        return false;
    }
    return true;
}

}  // namespace vesk
