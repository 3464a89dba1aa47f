/*
 * Tests GzipInputFilter directly. write consumes a const_buffer and passes inflated output to a
 * FilteredDataHandler, flush ends the stream, and isComplete reports whether the stream ended
 * whole. The gzip tool makes each body and also decodes it, as the reference the filter must agree
 * with. Every run goes through inflateInBlocks on a worker thread under runBounded, so a filter
 * that loops fails the test instead of hanging it. The cases cover good bodies fed in every block
 * size, the size bound on output pieces, corrupt, truncated and plain bodies, a failure that
 * persists, and the warnings that are logged.
 */
#include "vesk/xplat/GzipInputFilter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CommandLineTool.h"
#include "tests/support/vesk/LogRecorder.h"

namespace vesk {
namespace {

// 1 MiB buffer given to every filter; no output piece may be larger than it.
constexpr size_t kBufferSize = 0x100000;

using testsupport::gzipWithTool;

// What the gzip tool itself makes of a body: the reference the filter must agree with.
testsupport::CommandLineToolResult gunzipWithTool(const std::string& body) {
    // Decompresses to standard output and quietly; the exit status shows whether the tool accepted
    // the body.
    return testsupport::runCommandLineTool({"gzip", "-d", "-c", "-q"}, body);
}

// The same deflate data in zlib's wrapping: the gzip tool writes a 10-byte header (no name with
// -n) and an 8-byte trailer around it; zlib wants a 2-byte header and the Adler-32 of the data.
std::string zlibWrapped(const std::string& data) {
    std::string gz = gzipWithTool(data);
    // For a 30-byte gzip body this takes the 12 bytes from offset 10.
    std::string deflate = gz.substr(10, gz.size() - 18);
    // zlib's starting Adler-32 value, taken by calling adler32 with Z_NULL.
    uLong adler = adler32(0L, Z_NULL, 0);
    adler = adler32(adler, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    std::string out("\x78\x9c", 2);
    out += deflate;
    // Appends the checksum big-endian: shifts of 24, 16, 8 and 0 put the most significant byte
    // first.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((adler >> shift) & 0xff));
    }
    return out;
}

// Builds the same text for the same seed: words picked by a simple recurrence, with an arbitrary
// byte sometimes added, then cut to exactly size bytes.
std::string someText(size_t size, unsigned seed) {
    std::string out;
    out.reserve(size);
    unsigned x = seed;
    static const char* words[] = {"photo ", "catalogue ", "upload ", "range ", "\n", "chunk ", "gzip "};
    while (out.size() < size) {
        x = x * 1103515245u + 12345u;
        out += words[(x >> 16) % 7];
        // When this holds, a raw byte from the state is added, so the text is not made of words
        // alone.
        if ((x >> 8) % 5 == 0) {
            out.push_back(static_cast<char>(x >> 3));
        }
    }
    out.resize(size);
    return out;
}

struct Collector : FilteredDataHandler {
    std::string bytes;
    std::vector<size_t> pieces;
    // Records each piece's size as well as its bytes, so a test can check how the output was
    // split.
    void operator()(const const_buffer& buffer) override {
        pieces.push_back(buffer.size);
        bytes.append(reinterpret_cast<const char*>(buffer.data), buffer.size);
    }
};

// writesOk starts true, so a body that makes no write at all still counts as written.
struct Outcome {
    bool writesOk = true;
    bool flushOk = true;
    bool complete = false;
    std::string bytes;
    std::vector<size_t> pieces;
};

// Runs `work` on its own thread and fails (and stops the run) when it has not ended after a
// generous bound, so that a filter that spins shows as a failure instead of a hung test.
void runBounded(const std::function<void()>& work) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // The worker sets finished under the mutex and then notifies; the predicate below catches the
    // case where this happens before the wait begins.
    std::thread worker([&] {
        work();
        std::lock_guard<std::mutex> lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    // After 60 seconds the run aborts instead of returning, because the worker still uses this
    // frame's locals and could not be joined.
    if (!done.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) {
        ADD_FAILURE() << "the filter did not return: it is looping";
        std::abort();
    }
    // The worker has already set finished, so join returns as soon as its lambda ends.
    lock.unlock();
    worker.join();
}

// Feeds the body in blocks of `blockSize` (0: one block), stopping at the first failed write,
// then flushes.
Outcome inflateInBlocks(const std::string& body, size_t blockSize) {
    Outcome outcome;
    runBounded([&] {
        GzipInputFilter filter(kBufferSize);
        Collector collector;
        // Block size 0 means the whole body as one block; the max keeps the step above zero.
        size_t step = blockSize == 0 ? std::max<size_t>(body.size(), 1) : blockSize;
        for (size_t at = 0; at < body.size() && outcome.writesOk; at += step) {
            const_buffer input(body.data() + at, std::min(step, body.size() - at));
            // write takes the buffer by reference and moves it past what it consumed.
            outcome.writesOk = filter.write(input, collector);
            if (outcome.writesOk) {
                EXPECT_TRUE(input.empty()) << "a successful write consumes its whole input";
            }
        }
        // flush is called even after a failed write, so the outcome also records how flush handles
        // a failed stream.
        outcome.flushOk = filter.flush(collector);
        outcome.complete = filter.isComplete();
        outcome.bytes = collector.bytes;
        outcome.pieces = collector.pieces;
    });
    return outcome;
}

struct GoodBody {
    const char* name;
    std::function<std::string()> body;
    std::function<std::string()> expected;
};

TEST(GzipInputFilterTest, InflatesWellFormedBodiesFedInBlocksOfEverySize) {
    const std::string hello = "hello ";
    const std::string world = "world\n";
    const std::string text = someText(700, 7);
    // The trailing cases show that bytes after the last member are dropped. The last case shows
    // that a member which follows such bytes is not inflated.
    const GoodBody cases[] = {
        {"one member", [&] { return gzipWithTool(text); }, [&] { return text; }},
        {"two members", [&] { return gzipWithTool(hello) + gzipWithTool(world); }, [&] { return hello + world; }},
        {"three members, one of them empty",
         [&] { return gzipWithTool(hello) + gzipWithTool("") + gzipWithTool(world); }, [&] { return hello + world; }},
        {"zlib-wrapped", [&] { return zlibWrapped(text); }, [&] { return text; }},
        {"empty content", [&] { return gzipWithTool(""); }, [] { return std::string(); }},
        {"trailing zeros", [&] { return gzipWithTool(hello) + std::string(9, '\0'); }, [&] { return hello; }},
        {"trailing garbage", [&] { return gzipWithTool(hello) + "GARBAGE"; }, [&] { return hello; }},
        {"trailing lone header byte", [&] { return gzipWithTool(hello) + "\x1f"; }, [&] { return hello; }},
        {"header bytes then garbage", [&] { return gzipWithTool(hello) + "\x1f" + "X" + gzipWithTool(world); },
         [&] { return hello; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.body();
        const std::string expected = c.expected();
        // The gzip tool agrees on what the body holds (it ignores what follows the end too).
        if (std::string(c.name) != "zlib-wrapped") {
            EXPECT_EQ(gunzipWithTool(body).standardOutput, expected);
        }
        // Every block size from 1 up to the whole body, so each split point is tried.
        for (size_t block = 1; block <= body.size(); ++block) {
            SCOPED_TRACE("block size " + std::to_string(block));
            Outcome outcome = inflateInBlocks(body, block);
            ASSERT_TRUE(outcome.writesOk);
            EXPECT_TRUE(outcome.flushOk);
            EXPECT_TRUE(outcome.complete);
            ASSERT_EQ(outcome.bytes, expected);
        }
    }
}

TEST(GzipInputFilterTest, AnEmptyBodyIsCompleteAndProducesNothing) {
    Outcome outcome = inflateInBlocks("", 0);
    EXPECT_TRUE(outcome.writesOk);
    EXPECT_TRUE(outcome.flushOk);
    EXPECT_TRUE(outcome.complete);
    EXPECT_TRUE(outcome.pieces.empty());
}

TEST(GzipInputFilterTest, LargeOutputArrivesInPiecesOfAtMostTheBufferSize) {
    // 3 MiB and one byte: three full pieces and one of a single byte at least.
    std::string data = someText(3 * kBufferSize + 1, 3);
    std::string body = gzipWithTool(data);
    // One block, 64 KiB blocks, and blocks just larger than the buffer.
    for (size_t block : {size_t(0), size_t(65536), size_t(kBufferSize + 1)}) {
        SCOPED_TRACE("block size " + std::to_string(block));
        Outcome outcome = inflateInBlocks(body, block);
        ASSERT_TRUE(outcome.writesOk);
        EXPECT_TRUE(outcome.complete);
        EXPECT_TRUE(outcome.bytes == data);
        // 3 MiB plus one byte cannot fit in fewer than four pieces of at most 1 MiB.
        EXPECT_GE(outcome.pieces.size(), 4u);
        for (size_t piece : outcome.pieces) {
            EXPECT_LE(piece, kBufferSize);
            EXPECT_GT(piece, 0u);
        }
    }
}

struct BadBody {
    const char* name;
    std::function<std::string()> body;
    bool writeFails;     // false: every write passes and the body is found incomplete at the end
    std::string prefix;  // what must have been passed on before the failure (a prefix of it)
};

TEST(GzipInputFilterTest, CorruptTruncatedAndPlainBodiesFail) {
    const std::string text = someText(4000, 11);
    const std::string good = gzipWithTool(text);
    auto flipped = [&] {
        std::string b = good;
        // Flips a byte in the middle of the compressed data.
        b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x55);
        return b;
    };
    auto badChecksum = [&] {
        std::string b = good;
        b[b.size() - 6] = static_cast<char>(b[b.size() - 6] ^ 0x01);  // inside the CRC-32
        return b;
    };
    const BadBody cases[] = {
        {"not compressed", [] { return std::string("hello world, plainly"); }, true, ""},
        {"byte flipped in the data", flipped, true, ""},
        {"checksum wrong", badChecksum, true, ""},
        {"truncated in the data", [&] { return good.substr(0, good.size() / 2); }, false, ""},
        {"truncated in the trailer", [&] { return good.substr(0, good.size() - 3); }, false, text},
        {"second member truncated", [&] { return good + good.substr(0, 30); }, false, text},
        {"second member of an unknown method",
         [&] { return good + std::string("\x1f\x8b\x07\x00\x00\x00\x00\x00\x00\x03", 10) + "data"; }, true, text},
        {"header only", [&] { return good.substr(0, 10); }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = c.body();
        // Every case must also be rejected by the gzip tool.
        EXPECT_NE(gunzipWithTool(body).exitStatus, 0) << "the gzip tool rejects this body as well";
        for (size_t block : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
            SCOPED_TRACE("block size " + std::to_string(block));
            Outcome outcome = inflateInBlocks(body, block);
            EXPECT_FALSE(outcome.complete);
            EXPECT_EQ(outcome.writesOk, !c.writeFails);
            // Compares only the overlap: output "ab" against the prefix "abc" compares "ab" with
            // "ab", and an empty prefix always passes.
            EXPECT_EQ(outcome.bytes.substr(0, c.prefix.size()), c.prefix.substr(0, outcome.bytes.size()));
            // Output is bounded even when the damage is not found at once.
            EXPECT_LE(outcome.bytes.size(), text.size() * 2);
        }
    }
}

TEST(GzipInputFilterTest, AFailedStreamRejectsEveryLaterBlockAndLogsTheStatus) {
    vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
    GzipInputFilter filter(kBufferSize);
    Collector collector;
    std::string plain = "this is not compressed";
    const_buffer first(plain.data(), plain.size());
    // Plain text fails on the first write and logs one warning that carries the data-error status
    // and a message.
    EXPECT_FALSE(filter.write(first, collector));
    auto warnings = log.matching("ZipStreamHandler failed to write: Data Error.");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(" Message "), std::string::npos);

    std::string good = gzipWithTool("fine");
    const_buffer later(good.data(), good.size());
    // Once failed, the filter rejects even a good body, and it logs a different status on write
    // and on flush.
    EXPECT_FALSE(filter.write(later, collector));
    EXPECT_FALSE(filter.flush(collector));
    EXPECT_TRUE(log.anyContains("ZipStreamHandler failed to write: Error."));
    EXPECT_TRUE(log.anyContains("ZipStreamHandler failed to flush: Error."));
    EXPECT_TRUE(collector.bytes.empty());
    EXPECT_FALSE(filter.isComplete());
}

TEST(GzipInputFilterTest, TrailingBytesAreDroppedWithOneWarning) {
    vesktest::LogRecorder log(VESK_LOG_LEVEL_WARN);
    std::string body = gzipWithTool("payload") + "junk";
    // The trailing junk arrives in four one-byte writes, yet only one warning is logged.
    Outcome outcome = inflateInBlocks(body, 1);
    EXPECT_EQ(outcome.bytes, "payload");
    EXPECT_EQ(log.matching("Ignoring data after the end of the compressed stream").size(), 1u);
}

}  // namespace
}  // namespace vesk
