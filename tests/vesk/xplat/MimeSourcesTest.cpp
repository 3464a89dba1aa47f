/*
 * Checks the MIME frame sources, which wrap a data source and deliver a prefix, the wrapped body
 * and then a suffix. It covers StorageServiceSource, SyncServiceSource and a local MimeSources
 * subclass. ScriptedSource plays the wrapped source from a queue of read results and counts its
 * reads. readAndCompare drives a frame read by read, checking each delivered chunk and
 * hasMoreData. The tests show that each read delivers from one part only, that a 0-byte wrapped
 * read ends the body, that a failed read is passed on and the same place is asked again, that a
 * prefix or suffix longer than the buffer is split and reported, and that the remaining queries
 * are answered by the wrapped source.
 */
#include "vesk/xplat/MimeSources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/vesk/AssertRecorder.h"
#include "vesk/xplat/NullSource.h"
#include "vesk/xplat/StorageServiceSource.h"
#include "vesk/xplat/StringSource.h"
#include "vesk/xplat/SyncServiceSource.h"

namespace vesk {
namespace {

// A wrapped source whose reads follow a script: each entry is the bytes one read delivers (an
// empty text: 0 bytes), or nullopt for a failed read. When the script is used up every read
// delivers 0 bytes. It counts its reads, so a test can see that the frame stopped asking.
class ScriptedSource : public DataSource {
public:
    // `length` is what getLength reports and what hasMoreData compares the delivered total
    // against.
    ScriptedSource(std::vector<std::optional<std::string>> reads, uint64_t length)
        : reads_(reads.begin(), reads.end()), length_(length) {}

    // Depends only on the delivered total, not on the script, so a script that runs short leaves
    // this true.
    bool hasMoreData() override { return provided_ < length_; }
    bool getData(void* dataBuffer, uint64_t maxDataLength, uint64_t& got) override {
        ++readCount;
        // An empty text is the default, so that once the script is used up each read succeeds with
        // 0 bytes.
        std::optional<std::string> next = std::string();
        if (!reads_.empty()) {
            next = reads_.front();
            reads_.pop_front();
        }
        if (!next) {
            return false;
        }
        // Held to the buffer size; any rest of the entry is dropped, not kept for the next read.
        got = std::min<uint64_t>(next->size(), maxDataLength);
        std::memcpy(dataBuffer, next->data(), got);
        provided_ += got;
        return true;
    }
    uint64_t getLengthProvided() override { return provided_; }
    uint64_t getLength() override { return length_; }
    std::string getContentType() const override { return "text/plain"; }
    bool isFirstInTransfer() const override { return first; }
    bool isLastInTransfer() const override { return last; }
    std::string getMD5Sum() const override { return md5; }
    bool lastError(std::string& message) const override {
        message = "scripted";
        return true;
    }

    bool first = false;
    bool last = false;
    std::string md5 = "md5-of-wrapped";
    // Counts every call, failed ones included.
    int readCount = 0;

private:
    std::deque<std::optional<std::string>> reads_;
    uint64_t provided_ = 0;
    uint64_t length_;
};

// Marks an expected failed read; entries are compared as strings.
constexpr const char* kFailed = "<failed>";

// Reads the frame until `expected` is used up; each entry is what one read must deliver
// (kFailed: the read fails). Returns what the reads gave, in the same form, and checks
// hasMoreData after every read against `more`.
void readAndCompare(DataSource& frame, uint64_t bufferSize, const std::vector<std::string>& expected,
                    const std::vector<bool>& more) {
    // A heap buffer of exactly the size offered, so that ASan sees a write past its end.
    auto buffer = std::make_unique<char[]>(bufferSize);
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE("read " + std::to_string(i));
        uint64_t got = 123;  // a caller's stale count must not survive the call
        const bool ok = frame.getData(buffer.get(), bufferSize, got);
        if (expected[i] == kFailed) {
            EXPECT_FALSE(ok);
            // A failed read must also reset the caller's count to 0.
            EXPECT_EQ(got, 0u);
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(std::string(buffer.get(), got), expected[i]);
        }
        // `more` may be shorter than `expected`, and reads past its end go unchecked.
        if (i < more.size()) {
            EXPECT_EQ(frame.hasMoreData(), more[i]);
        }
    }
}

TEST(MimeSourcesTest, FramesDeliverPrefixSourceAndNothingElseOneStepPerRead) {
    struct Row {
        const char* name;
        std::optional<std::string> json;                // nullopt: setJSONBody is never called
        std::vector<std::optional<std::string>> reads;  // the wrapped source's script
        uint64_t wrappedLength;
        uint64_t bufferSize;
        uint64_t length;
        std::vector<std::string> expected;
        std::vector<bool> more;
        uint64_t providedAtEnd;
        int wrappedReads;
    };
    const std::string json50(50, 'j');
    // In the 0-byte row, ab comes first, the empty read then ends the body, and never is not asked
    // for: two wrapped reads, 2 bytes provided against a length of 7. In the failed-read row, the
    // failure is passed on and the next read gets abc, for three wrapped reads. In the
    // 4-byte-buffer row, [] goes alone, then 12, 34 and 5, and a fourth, empty wrapped read ends
    // it.
    const Row rows[] = {
        // clang-format off
        {"a 10-byte source without JSON", std::nullopt, {std::string("0123456789")}, 10, 1000, 10,
         {"0123456789", ""}, {false, false}, 10, 2},
        {"an empty source behind a 50-byte JSON body", json50, {}, 0, 1000, 50, {json50, ""}, {false, false}, 50, 1},
        {"a 10-byte JSON body in front of a 5-byte source", std::string("{\"k\":\"vv\"}"), {std::string("abcde")}, 5,
         1000, 15, {"{\"k\":\"vv\"}", "abcde", ""}, {true, false, false}, 15, 2},
        {"an empty JSON body is no prefix", std::string(), {std::string("xy")}, 2, 8, 2, {"xy", ""},
         {false, false}, 2, 2},
        {"a first read of 0 bytes ends the wrapped source for good", std::nullopt,
         {std::string("ab"), std::string(), std::string("never")}, 7, 8, 7, {"ab", "", "", ""},
         {true, false, false, false}, 2, 2},
        {"a failed read is passed on and the same place is asked again", std::nullopt,
         {std::nullopt, std::string("abc"), std::string()}, 3, 8, 3, {kFailed, "abc", ""},
         {true, false, false}, 3, 3},
        {"a source that reads in smaller pieces than the buffer", std::string("[]"),
         {std::string("12"), std::string("34"), std::string("5")}, 5, 4, 7, {"[]", "12", "34", "5", ""},
         {true, true, true, false, false}, 7, 4},
        // clang-format on
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto wrapped = std::make_unique<ScriptedSource>(row.reads, row.wrappedLength);
        ScriptedSource* seen = wrapped.get();
        // The frame takes ownership of the wrapped source, so seen keeps a plain pointer to read
        // readCount afterwards.
        StorageServiceSource frame(std::move(wrapped), "/some/file");
        if (row.json) {
            frame.setJSONBody(*row.json);
        }
        EXPECT_EQ(frame.getLengthProvided(), 0u);
        EXPECT_EQ(frame.getLength(), row.length);
        // The frame reports its own content type, not the wrapped source's text/plain.
        EXPECT_EQ(frame.getContentType(), "application/octet-stream");
        readAndCompare(frame, row.bufferSize, row.expected, row.more);
        EXPECT_EQ(frame.getLengthProvided(), row.providedAtEnd);
        EXPECT_EQ(frame.getLength(), row.length);
        EXPECT_EQ(seen->readCount, row.wrappedReads);
    }
}

TEST(MimeSourcesTest, APrefixLongerThanTheBufferComesInPiecesAndTheShortBufferIsReported) {
    // Collects the texts of failed assertions while this scope lasts.
    vesktest::AssertRecorder diagnostics;
    std::string prefix;
    // 100 letters cycling from A to Z.
    for (int i = 0; i < 100; ++i) {
        prefix.push_back(static_cast<char>('A' + i % 26));
    }
    SyncServiceSource frame(std::make_unique<StringSource>("tail", "text/plain"), "");
    frame.setJSONBody(prefix);
    // 100 bytes of prefix plus the 4-byte tail.
    ASSERT_EQ(frame.getLength(), 104u);

    std::vector<std::string> expected;
    // 100 bytes in 7-byte pieces make 14 full pieces and one of 2, 15 reads in all.
    for (size_t at = 0; at < prefix.size(); at += 7) {
        expected.push_back(prefix.substr(at, 7));
    }
    ASSERT_EQ(expected.size(), 15u);
    std::vector<bool> more(expected.size(), true);
    expected.push_back("tail");
    expected.push_back("");
    more.push_back(false);
    more.push_back(false);
    readAndCompare(frame, 7, expected, more);
    EXPECT_EQ(frame.getLengthProvided(), 104u);
    // The short buffer is reported once, not once for each of the 15 pieces.
    EXPECT_EQ(diagnostics.failed(), (std::vector<std::string>{"mimePrefix.size() <= maxDataLength"}));
}

TEST(MimeSourcesTest, TheFrameAnswersForTheWrappedSourceWhereItHasNoOpinion) {
    // Each flag and MD5 comes from the wrapped source, so both values of the flag must pass
    // through.
    for (bool flag : {false, true}) {
        SCOPED_TRACE(flag ? "first and last" : "neither first nor last");
        auto wrapped = std::make_unique<ScriptedSource>(std::vector<std::optional<std::string>>{}, 0);
        wrapped->first = flag;
        wrapped->last = !flag;
        wrapped->md5 = flag ? "one" : "two";
        SyncServiceSource frame(std::move(wrapped), "name");
        EXPECT_EQ(frame.isFirstInTransfer(), flag);
        EXPECT_EQ(frame.isLastInTransfer(), !flag);
        EXPECT_EQ(frame.getMD5Sum(), flag ? "one" : "two");
        std::string message;
        EXPECT_TRUE(frame.lastError(message));
        EXPECT_EQ(message, "scripted");
    }
}

TEST(MimeSourcesTest, BadArgumentsAreReportedAndReadNothing) {
    vesktest::AssertRecorder diagnostics;
    StorageServiceSource frame(std::make_unique<NullSource>(), "");
    frame.setJSONBody("{}");
    uint64_t got = 9;
    // A null buffer and a zero length are both refused, and each resets got to 0.
    EXPECT_FALSE(frame.getData(nullptr, 10, got));
    EXPECT_EQ(got, 0u);
    char buffer[4];
    EXPECT_FALSE(frame.getData(buffer, 0, got));
    EXPECT_EQ(got, 0u);
    // Nothing was taken by the refused reads: the whole body is still to come.
    EXPECT_TRUE(frame.getData(buffer, sizeof buffer, got));
    EXPECT_EQ(std::string(buffer, got), "{}");

    // A frame with no wrapped source has length 0 and no more data, and a read succeeds with 0
    // bytes; the last two expected texts report the missing source.
    StorageServiceSource empty(nullptr, "");
    EXPECT_EQ(empty.getLength(), 0u);
    EXPECT_FALSE(empty.hasMoreData());
    EXPECT_TRUE(empty.getData(buffer, sizeof buffer, got));
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(diagnostics.failed(),
              (std::vector<std::string>{"dataBuffer", "maxDataLength > 0", "_source.get()", "_source.get()"}));
}

TEST(MimeSourcesTest, ASuffixLongerThanTheBufferComesInPiecesToo) {
    // A frame with a fixed 1-byte prefix and a 7-byte suffix, used to split a suffix over a short
    // buffer.
    class Suffixed : public MimeSources {
    public:
        using MimeSources::MimeSources;
        std::string getContentType() const override { return "multipart/mixed"; }
        std::string buildMimePrefix() override { return "<"; }
        std::string buildMimeSuffix() override { return "--end--"; }
    };
    vesktest::AssertRecorder diagnostics;
    Suffixed frame(std::make_unique<StringSource>("body", "text/plain"), "");
    // 1 byte of prefix, 4 of body and 7 of suffix.
    EXPECT_EQ(frame.getLength(), 12u);
    // With a 3-byte buffer, < goes alone, then the body in pieces bod and y, then the suffix in
    // pieces --e, nd- and -.
    readAndCompare(frame, 3, {"<", "bod", "y", "--e", "nd-", "-", ""}, {true, true, true, true, true, false, false});
    EXPECT_EQ(frame.getLengthProvided(), 12u);
    // The check is strict, so a suffix of 7 bytes fails it against a 3-byte buffer.
    EXPECT_EQ(diagnostics.failed(), (std::vector<std::string>{"mimeSuffix.size() < maxDataLength"}));
}

}  // namespace
}  // namespace vesk
