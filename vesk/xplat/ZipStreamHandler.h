#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vesk/xplat/core/const_buffer.h"

namespace vesk {

// Drives one zlib stream over a fixed output buffer. A derived class supplies the zlib calls
// (doOpen, doWrite, doClose, doReset); this class feeds input, evaluates the statuses and hands
// out what was produced.
//
// A body may hold several compressed members one after another (as concatenated gzip files
// do): when a member ends and more input follows that starts a new gzip member, the stream is
// reset and goes on. Bytes after the end that do not start a member are dropped with one WARN,
// never fed to zlib again, so such input cannot make a caller spin.
//
// Threads: one thread at a time. Lifetime: the derived class opens the stream in its
// constructor and closes it in its destructor; once closed (or failed) a stream stays closed.
class ZipStreamHandler {
public:
    virtual ~ZipStreamHandler() = default;
    ZipStreamHandler(const ZipStreamHandler&) = delete;
    ZipStreamHandler& operator=(const ZipStreamHandler&) = delete;

    void open();
    void close();
    // Feeds input to zlib once: advances input past what zlib consumed and sets output to what it
    // produced (valid until the next call). False when the stream is closed or zlib failed; the
    // stream is then closed and output is empty. An input larger than 32 bits can count raises
    // boost::numeric::positive_overflow.
    bool write(const_buffer& input, const_buffer& output);
    // Asks zlib for what it still holds, without input.
    bool flush(const_buffer& output);

    bool isOpen() const { return !closed_; }
    // Whether at least one member has ended and no later member is in progress, or no byte was
    // ever written: stopping here loses nothing.
    bool isAtEndOfMember() const { return !inputSeen_ || memberEnded_; }

    // The text of a zlib status for log lines, followed by zlib's message when it has one.
    static std::string statusText(int status, const char* message);

protected:
    explicit ZipStreamHandler(size_t bufferSize);

    virtual int doWrite() = 0;
    virtual int doClose() = 0;
    virtual int doOpen() = 0;
    // Prepares the open stream for a further member.
    virtual int doReset() = 0;

    // Zeroed at construction; zlib's default allocators.
    z_stream stream_{};
    bool gzip_ = false;

private:
    // Sets the stream's input to input and its output to the whole buffer.
    void setInput(const const_buffer& input);
    // Evaluates a status of zlib for input of inputSize bytes; on acceptance advances input and
    // fills output. False when the status is a failure.
    bool getOutput(int status, const_buffer& input, const_buffer& output);
    // Decides what follows the end of a member: a new member (the stream is reset) or bytes to
    // drop. Consumes what it has looked at. False when the stream could not be reset.
    bool startNextMember(const_buffer& input);
    void fail(const char* what, int status, const_buffer& output);

    std::vector<uint8_t> outputBuffer_;
    bool closed_ = true;
    bool inputSeen_ = false;    // some byte was given to zlib
    bool memberEnded_ = false;  // zlib reported the end of a member and nothing followed yet
    bool heldMagic_ = false;    // the first byte of a gzip header arrived alone after a member
    bool discarding_ = false;   // bytes after the end are being dropped
};

}  // namespace vesk
